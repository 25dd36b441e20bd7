#pragma once
// COM objects of our own: IUnknown over the interfaces an object answers for, an owning pointer,
// and a handler over a function (the WebView2 completion and event handlers). Header-only and
// free of the rest of the shell, so that the tests' WebView2 stand-in, a DLL of its own, is built
// on the same.
#include <windows.h>
#include <objbase.h>

#include <functional>
#include <utility>

namespace dovra::platform::shell::win32::com {

// COM interfaces have no virtual destructor by design; an Object deletes itself through its own
// on its last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// IUnknown for I, answering for IUnknown and each of IIDS with I: the interfaces of one chain
// (ICoreWebView2Settings3 answers for ICoreWebView2Settings and ICoreWebView2Settings2 too). The
// count is interlocked: the last reference may go on another thread than the first. It starts at
// one, the maker's.
template <class I, const IID&... Iids>
class Object : public I {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || (false || ... || IsEqualIID(riid, Iids))) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

protected:
    virtual ~Object() = default;

private:
    LONG refs_ = 1;
};

// A handler interface I (IID its own) over a function: the WebView2 handler interfaces have one
// method, Invoke, besides IUnknown, and its parameters are taken from I.
template <class I, const IID& Iid, class Invoke = decltype(&I::Invoke)>
class Handler;

template <class I, const IID& Iid, class C, class... Args>
class Handler<I, Iid, HRESULT (C::*)(Args...)> final : public Object<I, Iid> {
public:
    explicit Handler(std::function<HRESULT(Args...)> f) : f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_(args...); }

private:
    std::function<HRESULT(Args...)> f_;
};

#pragma GCC diagnostic pop

// Owns one reference.
template <class T>
class Ptr {
public:
    Ptr() = default;
    // A reference of its own to P.
    explicit Ptr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    // Takes over the reference P comes with: a new object's first one, or an out-parameter's.
    static Ptr adopt(T* p) {
        Ptr r;
        r.p_ = p;
        return r;
    }
    Ptr(const Ptr& o) : Ptr(o.p_) {}
    Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ptr& operator=(Ptr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ptr() { reset(); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For an out-parameter: what it gives is owned here.
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A new object of ours, owned by the pointer.
template <class T, class... A>
Ptr<T> make(A&&... args) {
    return Ptr<T>::adopt(new T(std::forward<A>(args)...));
}

}  // namespace dovra::platform::shell::win32::com

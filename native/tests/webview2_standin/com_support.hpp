#pragma once
// COM plumbing of the stand-in: reference counting over one interface chain, event handler lists
// with their registration tokens, texts handed out with CoTaskMemAlloc.
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WebView2.h"

namespace standin {

// COM interfaces have no virtual destructor by design; the objects here delete themselves on their
// last Release through their own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class I>
class Unknown : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || accepts(riid)) {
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
    virtual ~Unknown() = default;
    virtual bool accepts(REFIID riid) const = 0;

private:
    LONG refs_ = 1;
};
#pragma GCC diagnostic pop

// Owns one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p, bool add = true) : p_(p) {
        if (p_ && add) p_->AddRef();
    }
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    Ref& operator=(const Ref& o) {
        if (o.p_) o.p_->AddRef();
        reset();
        p_ = o.p_;
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

inline HRESULT out_text(std::wstring_view text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
    (*out)[text.size()] = L'\0';
    return S_OK;
}

inline HRESULT out_bool(bool v, BOOL* out) {
    if (!out) return E_POINTER;
    *out = v ? TRUE : FALSE;
    return S_OK;
}

// The handlers of one event, called in the order they were added.
template <class H>
class Handlers {
public:
    HRESULT add(H* h, EventRegistrationToken* token) {
        if (!h) return E_INVALIDARG;
        static __int64 next = 1;
        const __int64 id = next++;
        list_.emplace_back(id, Ref<H>(h));
        if (token) token->value = id;
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        for (auto it = list_.begin(); it != list_.end(); ++it)
            if (it->first == token.value) {
                list_.erase(it);
                return S_OK;
            }
        return S_OK;  // an unknown token is ignored, as WebView2 does
    }
    bool empty() const { return list_.empty(); }
    template <class S, class A>
    void raise(S* sender, A* args) {
        // A handler may add or remove handlers while it runs.
        const auto copy = list_;
        for (const auto& [id, h] : copy) h->Invoke(sender, args);
    }

private:
    std::vector<std::pair<__int64, Ref<H>>> list_;
};

}  // namespace standin

#define STANDIN_NOTIMPL(name, args) \
    HRESULT STDMETHODCALLTYPE name args override { return E_NOTIMPL; }

#pragma once
// COM plumbing of the stand-in over the shell's own (shell/win32/com.hpp): what getters and
// setters answer, event handler lists with their registration tokens, texts handed out with
// CoTaskMemAlloc.
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "shell/win32/com.hpp"

namespace standin {

namespace com = dovra::platform::shell::win32::com;

inline HRESULT out_text(std::wstring_view text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
    (*out)[text.size()] = L'\0';
    return S_OK;
}

template <class T>
HRESULT out_value(const T& v, T* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
}

inline HRESULT out_bool(bool v, BOOL* out) { return out_value<BOOL>(v ? TRUE : FALSE, out); }

// An object of ours as interface I, with a reference for the caller; none when there is no object.
template <class I, class T>
HRESULT out_ref(T* p, I** out) {
    if (!out) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
}

template <class I, class T>
HRESULT out_ref(const com::Ptr<T>& p, I** out) {
    return out_ref(p.get(), out);
}

inline HRESULT put_flag(bool& field, BOOL v) {
    field = v != FALSE;
    return S_OK;
}

// A null text is an empty one.
inline HRESULT put_text(std::wstring& field, LPCWSTR v) {
    field = v ? v : L"";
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
        list_.emplace_back(id, com::Ptr<H>(h));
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
    std::vector<std::pair<__int64, com::Ptr<H>>> list_;
};

}  // namespace standin

#define STANDIN_NOTIMPL(name, args) \
    HRESULT STDMETHODCALLTYPE name args override { return E_NOTIMPL; }

// An event the stand-in never raises: neither its registration nor its removal is taken.
#define STANDIN_NOTIMPL_EVENT(name, Handler)                          \
    STANDIN_NOTIMPL(add_##name, (Handler*, EventRegistrationToken*)) \
    STANDIN_NOTIMPL(remove_##name, (EventRegistrationToken))

// An event it raises, to the Handlers member LIST.
#define STANDIN_EVENT(name, Handler, list)                                                         \
    HRESULT STDMETHODCALLTYPE add_##name(Handler* h, EventRegistrationToken* t) override {         \
        return list.add(h, t);                                                                     \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken t) override { return list.remove(t); }

// A WebView2Loader.dll for the tests, over Debian's Chromium instead of the WebView2 runtime: the
// SDK's interfaces (WebView2.h) implemented over the DevTools protocol of a browser that the test
// started and named in DOVRA_TEST_DEVTOOLS (127.0.0.1:PORT). Each controller is a new tab of that
// browser. Without the variable it answers as the real loader does where no runtime is installed.
//
// What the browser cannot do for a window it does not own (settings such as the accelerator keys,
// focus moves, the parent window's moves) is noted, one JSON object a line, in the file named by
// DOVRA_TEST_WEBVIEW_RECORD, with everything else the host set.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "WebView2.h"
#include "cdp.hpp"
#include "com_support.hpp"
#include "json_value.hpp"
#include "websocket.hpp"

namespace standin {

namespace {

// ---------------------------------------------------------------------------------------------
// The record of what the host set.

void record(const std::string& json_object) {
    // With no DOVRA_TEST_WEBVIEW_RECORD variable, or an empty one, nothing is recorded.
    const wchar_t* path = _wgetenv(L"DOVRA_TEST_WEBVIEW_RECORD");
    if (!path || !*path) return;
    // Records come from the UI thread and from setup threads, so the static mutex keeps each line
    // whole.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    // The file is opened in append mode and closed for each line, so each record is on disk as
    // soon as it is written. A file that cannot be opened is skipped quietly.
    if (FILE* f = _wfopen(path, L"ab")) {
        std::fwrite(json_object.data(), 1, json_object.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// JSON text for a flag, for building records and DevTools parameters.
std::string b(bool v) { return v ? "true" : "false"; }

// Writes {"call":NAME,"value":VALUE}. VALUE must already be JSON text, for example b(flag) or the
// output of quote().
void record_setting(const char* name, const std::string& value_json) {
    record(std::string("{\"call\":") + quote(name) + ",\"value\":" + value_json + "}");
}

// The same text goes to stderr, flushed at once so it survives an abrupt end, and into the record
// as a "failure" call.
void report_failure(const std::string& what) {
    std::fprintf(stderr, "WebView2 stand-in: %s\n", what.c_str());
    std::fflush(stderr);
    record("{\"call\":\"failure\",\"value\":" + quote(what) + "}");
}

// Appends 16 hex digits from a 64-bit draw, so each web view has its own names for the page
// globals. The generator is seeded once from the random device mixed with the tick count, and it
// is shared by every call.
std::string random_name(const char* prefix) {
    static std::mt19937_64 gen(std::random_device{}() ^ GetTickCount64());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return std::string(prefix) + buf;
}

// WebView2's filter: '*' stands for any run of characters, '?' for one.
bool glob_match(std::wstring_view pattern, std::wstring_view text) {
    // A greedy match that backtracks to the last '*'. STAR remembers where that '*' stands, and
    // MARK how far into the text it has reached. On a mismatch the '*' takes one more character.
    // For "a*c" against "abbc": '*' first takes nothing, 'c' fails against 'b', so it takes "b",
    // then "bb", and 'c' matches.
    std::size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            mark = t;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    // Only '*'s may be left unmatched at the end of the pattern; they were skipped just above.
    return p == pattern.size();
}

// Maps DevTools' resource type name to WebView2's context. Any name not in the table counts as
// OTHER.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_of(const std::string& type) {
    static const std::map<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> table = {
        {"Document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
        {"Stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
        {"Image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
        {"Media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
        {"Font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
        {"Script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
        {"XHR", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
        {"Fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
        {"TextTrack", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_TEXT_TRACK},
        {"EventSource", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE},
        {"WebSocket", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET},
        {"Manifest", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST},
        {"SignedExchange", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SIGNED_EXCHANGE},
        {"Ping", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING},
        {"CSPViolationReport", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_CSP_VIOLATION_REPORT},
    };
    // An empty type, which a paused event without resourceType gives, also falls to OTHER.
    auto it = table.find(type);
    return it == table.end() ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER : it->second;
}

// Everything left in a stream, from where it stands.
std::string read_stream(IStream* s) {
    // A null stream gives an empty string.
    std::string out;
    if (!s) return out;
    char buf[65536];
    while (true) {
        ULONG got = 0;
        const HRESULT hr = s->Read(buf, sizeof buf, &got);
        if (got > 0) out.append(buf, got);
        // Stops at the first failure or an empty read. Bytes returned by a read that also failed
        // are still kept.
        if (FAILED(hr) || got == 0) break;
    }
    return out;
}

// The answer of most calls on a web view that is already closed.
constexpr HRESULT INVALID_STATE = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---------------------------------------------------------------------------------------------
// HTTP headers, for requests and responses.

struct HeaderList {
    // Keeps order and duplicates, as set, appended or parsed.
    std::vector<std::pair<std::wstring, std::wstring>> items;

    // Names compare case-insensitively with the C runtime's wide compare, as HTTP header names do.
    static bool same(std::wstring_view a, std::wstring_view b) {
        return a.size() == b.size() && _wcsnicmp(a.data(), b.data(), a.size()) == 0;
    }
    const std::wstring* find(std::wstring_view name) const {
        for (const auto& [k, v] : items)
            if (same(k, name)) return &v;
        return nullptr;
    }
    // "Name: value" lines, as CreateWebResourceResponse takes them.
    void parse(std::wstring_view text) {
        // Splits on '\n' and drops a trailing '\r'. Lines with no colon, or an empty name, are
        // skipped, and only the value's leading spaces and tabs are trimmed. "Content-Type:
        // text/html\r\nX-A:1" gives (Content-Type, text/html) and (X-A, 1).
        while (!text.empty()) {
            auto end = text.find(L'\n');
            std::wstring_view line = text.substr(0, end);
            text = end == std::wstring_view::npos ? std::wstring_view() : text.substr(end + 1);
            if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
            const auto colon = line.find(L':');
            if (colon == std::wstring_view::npos || colon == 0) continue;
            std::wstring_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == L' ' || value.front() == L'\t')) value.remove_prefix(1);
            items.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
        }
    }
    // DevTools' header array, one name/value object each, in order and with duplicates kept.
    std::string to_cdp() const {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            out += (i ? "," : "") + std::string("{\"name\":") + quote(narrow(items[i].first)) +
                   ",\"value\":" + quote(narrow(items[i].second)) + "}";
        return out + "]";
    }
};

class HeaderIterator final
    : public com::Object<ICoreWebView2HttpHeadersCollectionIterator, IID_ICoreWebView2HttpHeadersCollectionIterator> {
public:
    // Holds its own copy of the headers, so later changes to the collection do not affect an
    // iteration in progress.
    explicit HeaderIterator(std::vector<std::pair<std::wstring, std::wstring>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        // Past the end, asking for the current header is an error, and nothing is handed out.
        if (i_ >= items_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
        HRESULT hr = out_text(items_[i_].first, name);
        return FAILED(hr) ? hr : out_text(items_[i_].second, value);
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override { return out_bool(i_ < items_.size(), has); }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        // Never steps past the end, so repeated calls at the end keep answering FALSE.
        if (i_ < items_.size()) ++i_;
        return out_bool(i_ < items_.size(), has);
    }

private:
    std::vector<std::pair<std::wstring, std::wstring>> items_;
    std::size_t i_ = 0;
};

// What request and response headers read alike; what changes them differs.
template <class I, const IID& Iid>
class Headers : public com::Object<I, Iid> {
public:
    HeaderList list;
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        // A null name, or one not present, is ERROR_NOT_FOUND. With duplicates, the first one
        // wins.
        const std::wstring* v = name ? list.find(name) : nullptr;
        if (!v) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return out_text(*v, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
        return iterate(name ? name : L"", out);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* out) override { return out_bool(name && list.find(name), out); }
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        return iterate(nullptr, out);
    }

private:
    // Copies the matching headers into a new iterator; a null NAME takes them all. GetHeaders
    // passes an empty name for a null one, which then matches only headers with an empty name.
    HRESULT iterate(const wchar_t* name, ICoreWebView2HttpHeadersCollectionIterator** out) const {
        if (!out) return E_POINTER;
        std::vector<std::pair<std::wstring, std::wstring>> items;
        for (const auto& item : list.items)
            if (!name || HeaderList::same(item.first, name)) items.push_back(item);
        *out = new HeaderIterator(std::move(items));
        return S_OK;
    }
};

class RequestHeaders final : public Headers<ICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
public:
    // Set by any change, even removing a name that is absent. on_request_paused uses it to decide
    // whether to send the request on with its headers rewritten.
    bool changed = false;
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        if (!name || !value) return E_INVALIDARG;
        // SetHeader replaces every header of that name, then adds the new one at the end.
        RemoveHeader(name);
        list.items.emplace_back(name, value);
        changed = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        if (!name) return E_INVALIDARG;
        std::erase_if(list.items, [&](const auto& item) { return HeaderList::same(item.first, name); });
        changed = true;
        return S_OK;
    }
};

class ResponseHeaders final : public Headers<ICoreWebView2HttpResponseHeaders, IID_ICoreWebView2HttpResponseHeaders> {
public:
    // Unlike SetHeader, it keeps any earlier header of the same name.
    HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
        if (!name || !value) return E_INVALIDARG;
        list.items.emplace_back(name, value);
        return S_OK;
    }
};

// ---------------------------------------------------------------------------------------------
// Requests and responses.

class Request final : public com::Object<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
public:
    std::wstring uri, method;
    com::Ptr<IStream> content;
    // Each request has its own header collection from the start, so get_Headers never hands out
    // null.
    com::Ptr<RequestHeaders> headers = com::make<RequestHeaders>();
    // Set by any put. Together with the headers' flag, it decides in on_request_paused whether the
    // host's changes are sent on.
    bool changed = false;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_text(uri, out); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR v) override { return change(uri, v); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return out_text(method, out); }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR v) override { return change(method, v); }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return out_ref(content, out); }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override {
        // Taking a null stream counts as a change too, and it leaves no body to send.
        content = com::Ptr<IStream>(v);
        changed = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override { return out_ref(headers, out); }

private:
    // A null text is refused here, unlike put_text, which would store it as empty.
    HRESULT change(std::wstring& field, LPCWSTR v) {
        if (!v) return E_INVALIDARG;
        field = v;
        changed = true;
        return S_OK;
    }
};

class Response final : public com::Object<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
public:
    com::Ptr<IStream> content;
    com::Ptr<ResponseHeaders> headers = com::make<ResponseHeaders>();
    // Used when the host makes a response object without setting a status.
    int status = 200;
    std::wstring reason;

    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return out_ref(content, out); }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override {
        content = com::Ptr<IStream>(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override { return out_ref(headers, out); }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return out_value(status, out); }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override {
        status = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return out_text(reason, out); }
    // A null phrase is stored as empty, so no phrase is sent.
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR v) override { return put_text(reason, v); }
};

// ---------------------------------------------------------------------------------------------
// Event arguments.

class ResourceRequestedArgs final
    : public com::Object<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    // Each event has its own request, which on_request_paused fills before raising the event.
    com::Ptr<Request> request = com::make<Request>();
    // Stays null unless a handler puts one; on_request_paused then answers the page with it.
    com::Ptr<ICoreWebView2WebResourceResponse> response;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override { return out_ref(request, out); }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        return out_ref(response, out);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
        response = com::Ptr<ICoreWebView2WebResourceResponse>(v);
        return S_OK;
    }
    STANDIN_NOTIMPL(GetDeferral, (ICoreWebView2Deferral**))
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        return out_value(context, out);
    }
};

class NavigationStartingArgs final
    : public com::Object<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
public:
    std::wstring uri;
    // The flags default to false; cancel is read back after the event to decide whether the
    // navigation goes on.
    bool user_initiated = false, redirected = false, cancel = false;
    UINT64 id = 0;
    com::Ptr<RequestHeaders> headers = com::make<RequestHeaders>();

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_text(uri, out); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out_bool(user_initiated, out); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return out_bool(redirected, out); }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override {
        return out_ref(headers, out);
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out_bool(cancel, out); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return put_flag(cancel, v); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(id, out); }
};

class ContentLoadingArgs final
    : public com::Object<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
public:
    bool error_page = false;
    UINT64 id = 0;
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override { return out_bool(error_page, out); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(id, out); }
};

class WebMessageArgs final
    : public com::Object<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
public:
    std::wstring source, json;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return out_text(source, out); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return out_text(json, out); }
    // The stored JSON is parsed again. Only a JSON string gives text, so a message posted as an
    // object or a number answers E_INVALIDARG with a null output.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto v = parse_json(narrow(json));
        if (!v || v->kind != Value::string) return E_INVALIDARG;
        return out_text(widen(v->text), out);
    }
};

class NewWindowArgs final
    : public com::Object<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    std::wstring uri;
    bool handled = false, user_initiated = false;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_text(uri, out); }
    STANDIN_NOTIMPL(put_NewWindow, (ICoreWebView2*))
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
        // No new window is ever offered; the caller gets a null pointer and S_OK.
        return out_ref(static_cast<ICoreWebView2*>(nullptr), out);
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return put_flag(handled, v); }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_bool(handled, out); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out_bool(user_initiated, out); }
    STANDIN_NOTIMPL(GetDeferral, (ICoreWebView2Deferral**))
    STANDIN_NOTIMPL(get_WindowFeatures, (ICoreWebView2WindowFeatures**))
};

class DownloadArgs final
    : public com::Object<ICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
public:
    std::wstring path;
    // Read back after the event and recorded; neither changes what the browser does.
    bool cancel = false, handled = false;
    STANDIN_NOTIMPL(get_DownloadOperation, (ICoreWebView2DownloadOperation**))
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out_bool(cancel, out); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return put_flag(cancel, v); }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override { return out_text(path, out); }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override { return put_text(path, v); }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_bool(handled, out); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return put_flag(handled, v); }
    STANDIN_NOTIMPL(GetDeferral, (ICoreWebView2Deferral**))
};

// ---------------------------------------------------------------------------------------------
// The page's side of the bridge: chrome.webview over a DevTools binding, and the interception of
// new windows (a window.open or a link that would open one asks the host first). It runs before
// every document's own scripts; the binding's global is taken away before they run.

constexpr char BRIDGE_SCRIPT[] = R"JS((() => {
  const post = window['@BINDING@'];
  try { delete window['@BINDING@']; } catch (e) {}
  if (typeof post !== 'function') return;
  const stringify = JSON.stringify, parse = JSON.parse, loc = window.location;
  const dispatch = EventTarget.prototype.dispatchEvent, Message = MessageEvent, Url = URL;
  const nativeOpen = window.open;
  const webview = new EventTarget();
  let enabled = true;
  Object.defineProperty(window, '@DISABLE@', {value: () => { enabled = false; }});
  Object.defineProperty(webview, 'postMessage', {value: function postMessage(message) {
    if (!enabled) throw new Error("Failed to execute 'postMessage': web messages are disabled.");
    if (arguments.length < 1) throw new TypeError("Failed to execute 'postMessage': 1 argument required, but only 0 present.");
    const json = stringify(message);
    if (json === undefined) throw new TypeError("Failed to execute 'postMessage': the message cannot be serialized to JSON.");
    post('m\n' + loc.href + '\n' + json);
  }});
  if (!window.chrome) Object.defineProperty(window, 'chrome', {value: {}, writable: true, configurable: true});
  Object.defineProperty(window.chrome, 'webview', {value: webview, enumerable: true});
  Object.defineProperty(window, '@DELIVER@', {value: (json) => {
    let data;
    try { data = parse(json); } catch (e) { return; }
    dispatch.call(webview, new Message('message', {data}));
  }});
  const ask = (url, user) => post('w\n' + loc.href + '\n' + (user ? '1' : '0') + '\n' + url);
  const resolve = (u) => { try { return new Url(u, document.baseURI).href; } catch (e) { return u; } };
  const opensWindow = (t) => { t = (t || '').toLowerCase(); return t !== '' && t !== '_self' && t !== '_top' && t !== '_parent'; };
  window.open = function open(url, name) {
    if (arguments.length > 1 && !opensWindow(String(name)) && String(name) !== '') return nativeOpen.apply(this, arguments);
    const active = !!(navigator.userActivation && navigator.userActivation.isActive);
    ask(url === undefined || url === null || url === '' ? 'about:blank' : resolve(String(url)), active);
    return null;
  };
  const onClick = (e) => {
    if (e.defaultPrevented || !e.target || !e.target.closest) return;
    const a = e.target.closest('a[href], area[href]');
    if (!a) return;
    const base = document.querySelector('base[target]');
    const target = a.getAttribute('target') || (base ? base.getAttribute('target') : '');
    const modified = e.ctrlKey || e.shiftKey || e.metaKey || e.button === 1;
    if (!modified && (a.hasAttribute('download') || !opensWindow(target))) return;
    e.preventDefault();
    ask(a.href, e.isTrusted);
  };
  window.addEventListener('click', onClick);
  window.addEventListener('auxclick', (e) => { if (e.button === 1) onClick(e); });
})();
)JS";

// Each search resumes after the text just inserted, so a replacement that contains FROM is not
// replaced again.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

class WebView;

// ---------------------------------------------------------------------------------------------
// Settings: honoured where the browser can do it for one tab, noted in the record in every case.

class Settings final
    : public com::Object<ICoreWebView2Settings3,
                         IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3> {
public:
    // Holds a raw pointer back to its web view.
    explicit Settings(WebView* owner) : owner_(owner) {}
    // Everything starts enabled, with no user agent override.
    bool script = true, web_message = true, dialogs = true, status_bar = true, dev_tools = true, context_menus = true,
         host_objects = true, zoom_control = true, error_page = true, accelerator_keys = true;
    std::wstring user_agent;

// Each put stores the flag, records it, and has the owner apply it to the tab. Each get answers
// the stored flag and never asks the browser.
#define STANDIN_BOOL_SETTING(Name, field)                                                  \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override { return out_bool(field, out); } \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {                                \
        field = v != FALSE;                                                                \
        record_setting("put_" #Name, b(field));                                            \
        changed(#Name);                                                                    \
        return S_OK;                                                                       \
    }
    STANDIN_BOOL_SETTING(IsScriptEnabled, script)
    STANDIN_BOOL_SETTING(IsWebMessageEnabled, web_message)
    STANDIN_BOOL_SETTING(AreDefaultScriptDialogsEnabled, dialogs)
    STANDIN_BOOL_SETTING(IsStatusBarEnabled, status_bar)
    STANDIN_BOOL_SETTING(AreDevToolsEnabled, dev_tools)
    STANDIN_BOOL_SETTING(AreDefaultContextMenusEnabled, context_menus)
    STANDIN_BOOL_SETTING(AreHostObjectsAllowed, host_objects)
    STANDIN_BOOL_SETTING(IsZoomControlEnabled, zoom_control)
    STANDIN_BOOL_SETTING(IsBuiltInErrorPageEnabled, error_page)
    STANDIN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled, accelerator_keys)
#undef STANDIN_BOOL_SETTING
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* out) override { return out_text(user_agent, out); }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override {
        // A null text clears the stored agent. apply_setting then sends nothing, and any override
        // already in place stays.
        put_text(user_agent, v);
        record_setting("put_UserAgent", quote(narrow(user_agent)));
        changed("UserAgent");
        return S_OK;
    }

private:
    void changed(const char* name);
    WebView* owner_;  // the web view outlives its settings' use: it holds them
};

// ---------------------------------------------------------------------------------------------
// The web view: one tab of the browser.

class Environment;

class WebView final
    : public com::Object<ICoreWebView2_4,
                         IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4> {
public:
    WebView(std::shared_ptr<Dispatcher> ui, Environment* env);
    ~WebView() override;

    std::shared_ptr<Dispatcher> ui;
    std::shared_ptr<Cdp> cdp;
    std::string target_id;
    // The three page globals of the bridge script get fresh random names for each web view. The
    // @BINDING@, @DELIVER@ and @DISABLE@ placeholders are replaced by these names when the
    // controller is set up.
    std::string binding = random_name("__webview2_standin_post_");
    std::string deliver = random_name("__webview2_standin_deliver_");
    std::string disable = random_name("__webview2_standin_disable_");
    std::string disabling_script;  // the id of the script that turns web messages off, while they are
    com::Ptr<Settings> settings;
    // Once set, every send() is dropped and on_event returns at once, so later events of the tab
    // are ignored.
    bool closed = false;

    // Called on the dispatcher's thread for every event of the tab.
    void on_event(const std::string& method, const Value& params);
    // Dropped before the session exists and after close, so calls made then have no effect in the
    // browser.
    void send(const std::string& method, const std::string& params, Cdp::Reply reply = {}) {
        if (cdp && !closed) cdp->send(method, params, std::move(reply));
    }
    // The same, for a call the host waits on: its completion handler gets E_FAIL when the browser
    // refused it, else S_OK and the text ANSWER makes of the result.
    template <class H, class F>
    void send_then(H* handler, const std::string& method, const std::string& params, F answer) {
        // Keeps a reference to the handler until the answer comes. With a null handler the answer
        // is dropped, and only the command is sent.
        com::Ptr<H> h(handler);
        send(method, params, [h, answer](const Value& result, const std::string& error) {
            if (!h) return;
            if (!error.empty()) {
                // Any error from the browser gives E_FAIL and no text; the error's message is not
                // passed on.
                h->Invoke(E_FAIL, nullptr);
                return;
            }
            const std::wstring text = answer(result);
            h->Invoke(S_OK, text.c_str());
        });
    }
    void update_interception();
    void close();
    void apply_setting(const char* name);
    // Only INVALID_STATE or S_OK.
    HRESULT check_open() const { return closed ? INVALID_STATE : S_OK; }

    // ICoreWebView2
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override { return out_ref(settings, out); }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return out_text(source_, out); }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (!uri) return E_INVALIDARG;
        if (closed) return INVALID_STATE;
        // The call returns before the navigation starts. NavigationStarting comes later, from the
        // paused document request.
        send("Page.navigate", "{\"url\":" + quote(narrow(uri)) + "}");
        return S_OK;
    }
    STANDIN_NOTIMPL(NavigateToString, (LPCWSTR))
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
    STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
    STANDIN_NOTIMPL_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
    STANDIN_NOTIMPL_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
    STANDIN_NOTIMPL_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    STANDIN_NOTIMPL_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    STANDIN_NOTIMPL_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    STANDIN_NOTIMPL_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
    STANDIN_NOTIMPL_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
    STANDIN_NOTIMPL_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (!script) return E_INVALIDARG;
        if (closed) return INVALID_STATE;
        // The answer is the identifier the browser gives the script, which
        // RemoveScriptToExecuteOnDocumentCreated takes back.
        send_then(handler, "Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + quote(narrow(script)) + "}",
                  [](const Value& result) { return widen(result["identifier"].str()); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        if (!id) return E_INVALIDARG;
        send("Page.removeScriptToEvaluateOnNewDocument", "{\"identifier\":" + quote(narrow(id)) + "}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (!script) return E_INVALIDARG;
        if (closed) return INVALID_STATE;
        // returnByValue asks for the result itself rather than a remote object, so it can be
        // written back as JSON text.
        send_then(handler, "Runtime.evaluate", "{\"expression\":" + quote(narrow(script)) + ",\"returnByValue\":true}",
                  [](const Value& result) {
                      // WebView2 answers "null" for undefined and for a script that threw.
                      const Value& r = result["result"];
                      // A result without a value, or an exception, gives the text null; anything
                      // else is its JSON.
                      return result.has("exceptionDetails") || !r.has("value") ? std::wstring(L"null")
                                                                               : widen(to_json(r["value"]));
                  });
        return S_OK;
    }
    STANDIN_NOTIMPL(CapturePreview, (COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*))
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (closed) return INVALID_STATE;
        send("Page.reload", "{}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (!json) return E_INVALIDARG;
        if (closed) return INVALID_STATE;
        const std::string text = narrow(json);
        // Text that does not parse as JSON is refused before anything is sent.
        if (!parse_json(text)) return E_INVALIDARG;
        return post_to_page(text);
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (!text) return E_INVALIDARG;
        if (closed) return INVALID_STATE;
        // The text goes out as a JSON string literal, so the page's listener receives a string in
        // data.
        return post_to_page(quote(narrow(text)));
    }
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_)
    STANDIN_NOTIMPL(CallDevToolsProtocolMethod, (LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*))
    STANDIN_NOTIMPL(get_BrowserProcessId, (UINT32*))
    STANDIN_NOTIMPL(get_CanGoBack, (BOOL*))
    STANDIN_NOTIMPL(get_CanGoForward, (BOOL*))
    STANDIN_NOTIMPL(GoBack, ())
    STANDIN_NOTIMPL(GoForward, ())
    STANDIN_NOTIMPL(GetDevToolsProtocolEventReceiver, (LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**))
    HRESULT STDMETHODCALLTYPE Stop() override {
        // Sent even when closed; send() itself then drops it.
        send("Page.stopLoading", "{}");
        return S_OK;
    }
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
    STANDIN_NOTIMPL_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
    STANDIN_NOTIMPL(get_DocumentTitle, (LPWSTR*))
    STANDIN_NOTIMPL(AddHostObjectToScript, (LPCWSTR, VARIANT*))
    STANDIN_NOTIMPL(RemoveHostObjectFromScript, (LPCWSTR))
    STANDIN_NOTIMPL(OpenDevToolsWindow, ())
    STANDIN_NOTIMPL_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
    STANDIN_NOTIMPL(get_ContainsFullScreenElement, (BOOL*))
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_requested_)
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (!uri) return E_INVALIDARG;
        // Duplicates are kept. Each add sends the whole pattern list to the browser again.
        filters_.emplace_back(uri, context);
        update_interception();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                               const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (!uri) return E_INVALIDARG;
        // Removes only the first entry whose text and context both match exactly. Without a match
        // the answer is E_INVALIDARG, and the browser is left as it was.
        for (auto it = filters_.begin(); it != filters_.end(); ++it)
            if (it->first == uri && it->second == context) {
                filters_.erase(it);
                update_interception();
                return S_OK;
            }
        return E_INVALIDARG;
    }
    STANDIN_NOTIMPL_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)

    // ICoreWebView2_2
    STANDIN_NOTIMPL_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler)
    STANDIN_NOTIMPL(NavigateWithWebResourceRequest, (ICoreWebView2WebResourceRequest*))
    STANDIN_NOTIMPL_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler)
    STANDIN_NOTIMPL(get_CookieManager, (ICoreWebView2CookieManager**))
    HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** out) override;
    // ICoreWebView2_3
    STANDIN_NOTIMPL(TrySuspend, (ICoreWebView2TrySuspendCompletedHandler*))
    STANDIN_NOTIMPL(Resume, ())
    STANDIN_NOTIMPL(get_IsSuspended, (BOOL*))
    STANDIN_NOTIMPL(SetVirtualHostNameToFolderMapping, (LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND))
    STANDIN_NOTIMPL(ClearVirtualHostNameToFolderMapping, (LPCWSTR))
    // ICoreWebView2_4
    STANDIN_NOTIMPL_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)
    STANDIN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting_)

private:
    HRESULT post_to_page(const std::string& json) {
        // The setting holds for the document loaded after it changed, as in WebView2; the host's
        // call then fails.
        if (!document_web_message_) return E_ACCESSDENIED;
        // The expression is JavaScript that calls the deliver global with the message as a string
        // literal, which the bridge parses. The whole expression is then quoted again as the JSON
        // value of "expression". Without the bridge, the && makes it do nothing.
        send("Runtime.evaluate", "{\"expression\":" +
                                     quote("window[" + quote(deliver) + "] && window[" + quote(deliver) + "](" + quote(json) + ")") +
                                     "}");
        return S_OK;
    }
    void on_request_paused(const Value& p);
    void on_binding(const Value& p);
    void on_download(const Value& p);

    com::Ptr<Environment> env_;
    std::wstring source_ = L"about:blank";
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
    // Execution context ids of the top-level frame's default world. Only messages from these reach
    // WebMessageReceived.
    std::set<long long> main_contexts_;
    std::set<std::string> frames_;  // the tab's child frames
    // The web message setting as it stood when the current top-level document committed. It
    // controls both directions for that document.
    bool document_web_message_ = true;
    // Counts top-level navigations; a redirect does not add to it.
    UINT64 navigation_id_ = 0;
    std::string user_navigation_;  // the URL of the last navigation a link or form asked for
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
    Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting_;
};

// Every setting change goes to the web view, which decides whether the browser hears of it.
void Settings::changed(const char* name) { owner_->apply_setting(name); }

// Only IsWebMessageEnabled, IsScriptEnabled and UserAgent reach the browser. Every other setting
// is only recorded by its put.
void WebView::apply_setting(const char* name) {
    const std::string n = name;
    // Web messages: from the next document on, as in WebView2 (its postMessage then throws).
    if (n == "IsWebMessageEnabled" && !settings->web_message && disabling_script.empty()) {
        // The "pending" mark stops a second disable from adding another script while the first add
        // is unanswered, and it also keeps a re-enable from trying to remove that script before
        // its id is known.
        disabling_script = "pending";
        send("Page.addScriptToEvaluateOnNewDocument",
             "{\"source\":" + quote("window[" + quote(disable) + "] && window[" + quote(disable) + "]();") + "}",
             [this](const Value& result, const std::string&) {
                 disabling_script = result["identifier"].str();
                 // If web messages were turned back on while the add was unanswered, this second
                 // pass removes the script just added.
                 if (settings->web_message) apply_setting("IsWebMessageEnabled");
             });
    } else if (n == "IsWebMessageEnabled" && settings->web_message && !disabling_script.empty() &&
               disabling_script != "pending") {
        // Removing the script affects later documents only. A document already loaded with
        // messages off keeps them off.
        send("Page.removeScriptToEvaluateOnNewDocument", "{\"identifier\":" + quote(disabling_script) + "}");
        disabling_script.clear();
    }
    // The flag is sent inverted, because DevTools takes "disabled".
    if (n == "IsScriptEnabled") send("Emulation.setScriptExecutionDisabled", "{\"value\":" + b(!settings->script) + "}");
    // An empty user agent sends nothing, so an override already sent stays in force.
    if (n == "UserAgent" && !settings->user_agent.empty())
        send("Emulation.setUserAgentOverride", "{\"userAgent\":" + quote(narrow(settings->user_agent)) + "}");
}

// Requests pause at the browser for the host's filters, and every document request for the
// navigations (a top-level one raises NavigationStarting, and stops there when it is cancelled).
void WebView::update_interception() {
    // The whole list is sent each time. Its first pattern pauses every document request, which is
    // what lets NavigationStarting be raised. Each host filter is added with no resource type, so
    // requests of every type pause, and on_request_paused checks the context itself.
    std::string patterns = "[{\"urlPattern\":\"*\",\"resourceType\":\"Document\",\"requestStage\":\"Request\"}";
    for (const auto& [uri, context] : filters_) {
        // The browser's pattern has the same two wildcards; a backslash would escape in it.
        patterns += ",{\"urlPattern\":" + quote(replace_all(narrow(uri), "\\", "\\\\")) + ",\"requestStage\":\"Request\"}";
    }
    send("Fetch.enable", "{\"patterns\":" + patterns + "]}");
}

// Runs on the dispatcher's thread, in the order the reader received the events.
void WebView::on_event(const std::string& method, const Value& p) {
    // Events still arriving after close() are ignored.
    if (closed) return;
    if (method == "Fetch.requestPaused") {
        on_request_paused(p);
    } else if (method == "Runtime.bindingCalled") {
        if (p["name"].str() == binding) on_binding(p);
    } else if (method == "Runtime.executionContextCreated") {
        const Value& c = p["context"];
        // Only the default world of the top-level frame counts; that frame's id is the tab's
        // target id.
        if (c["auxData"]["frameId"].str() == target_id && c["auxData"]["isDefault"].is_true())
            main_contexts_.insert(c["id"].integer());
    } else if (method == "Runtime.executionContextDestroyed") {
        main_contexts_.erase(p["executionContextId"].integer());
    } else if (method == "Runtime.executionContextsCleared") {
        main_contexts_.clear();
    } else if (method == "Page.frameRequestedNavigation") {
        const std::string reason = p["reason"].str();
        // Notes the URL of a top-level navigation that a link click or a form submission asked
        // for, and clears it for any other reason. on_request_paused compares it with the request
        // URL to set IsUserInitiated.
        if (p["frameId"].str() == target_id)
            user_navigation_ = reason == "anchorClick" || reason.rfind("formSubmission", 0) == 0 ? p["url"].str() : "";
    } else if (method == "Page.frameNavigated") {
        const Value& f = p["frame"];
        // Only the tab's own top-level frame updates the source and raises ContentLoading.
        if (f.has("parentId") || f["id"].str() != target_id) return;
        // The source is the frame's url followed by its urlFragment.
        source_ = widen(f["url"].str() + f["urlFragment"].str());
        // The setting is read at commit, so a change applies from the next document on.
        document_web_message_ = settings->web_message;
        auto args = com::make<ContentLoadingArgs>();
        // An unreachableUrl means the browser showed an error page in place of the document.
        args->error_page = f.has("unreachableUrl");
        // Carries the id counted by the NavigationStarting that came before.
        args->id = navigation_id_;
        content_loading_.raise(static_cast<ICoreWebView2*>(this), args.get());
    } else if (method == "Page.navigatedWithinDocument") {
        // A fragment or history change inside the document only updates the source; no event is
        // raised.
        if (p["frameId"].str() == target_id) source_ = widen(p["url"].str());
    } else if (method == "Page.frameAttached") {
        // Child frames are tracked so that their downloads count as this tab's.
        frames_.insert(p["frameId"].str());
    } else if (method == "Page.frameDetached") {
        frames_.erase(p["frameId"].str());
    } else if (method == "Browser.downloadWillBegin") {
        // The browser tells every session of its downloads: only this tab's are this web view's.
        const std::string frame = p["frameId"].str();
        if (frame == target_id || frames_.count(frame)) on_download(p);
    }
}

void WebView::on_request_paused(const Value& p) {
    const std::string id = p["requestId"].str();
    const Value& req = p["request"];
    const std::string url = req["url"].str();
    const std::string type = p["resourceType"].str();
    // Lets the request go on unchanged.
    auto go_on = [&] { send("Fetch.continueRequest", "{\"requestId\":" + quote(id) + "}"); };

    // Only the top-level frame's document requests raise NavigationStarting.
    if (type == "Document" && p["frameId"].str() == target_id) {
        const bool redirected = p.has("redirectedRequestId");
        // A redirect keeps the id of the navigation it belongs to, so a navigation from A
        // redirected to B raises two events with one id.
        if (!redirected) ++navigation_id_;
        auto args = com::make<NavigationStartingArgs>();
        args->uri = widen(url + req["urlFragment"].str());
        args->redirected = redirected;
        args->id = navigation_id_;
        // User-initiated only when the URL equals the last link or form navigation exactly.
        args->user_initiated = !user_navigation_.empty() && user_navigation_ == url;
        for (const auto& [k, v] : req["headers"].members) args->headers->list.items.emplace_back(widen(k), widen(v.str()));
        navigation_starting_.raise(static_cast<ICoreWebView2*>(this), args.get());
        // Cleared after every NavigationStarting, so one click counts for one request at most.
        user_navigation_.clear();
        if (args->cancel) {
            // Aborted leaves the current document as it is, with no error page.
            send("Fetch.failRequest", "{\"requestId\":" + quote(id) + ",\"errorReason\":\"Aborted\"}");
            return;
        }
    }

    // Cancelled navigations never get here. Documents that go on are also offered to the host's
    // filters, like any other request.
    const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = context_of(type);
    const std::wstring wurl = widen(url);
    bool matched = false;
    for (const auto& [pattern, c] : filters_)
        if ((c == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || c == context) && glob_match(pattern, wurl)) matched = true;
    // With no matching filter, or no handler, the request goes on as it is. The document pattern
    // pauses every document, so most documents take this path.
    if (!matched || resource_requested_.empty()) {
        go_on();
        return;
    }

    auto args = com::make<ResourceRequestedArgs>();
    args->context = context;
    // The request the handler sees is filled from the paused event: its URL, method, headers and
    // any post data.
    Request& r = *args->request.get();
    r.uri = wurl;
    r.method = widen(req["method"].str());
    for (const auto& [k, v] : req["headers"].members) r.headers->list.items.emplace_back(widen(k), widen(v.str()));
    // A request body is offered as a memory stream over the postData text.
    if (req.has("postData")) {
        const std::string body = req["postData"].str();
        r.content = com::Ptr<IStream>::adopt(
            SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    }
    resource_requested_.raise(static_cast<ICoreWebView2*>(this), args.get());

    // A response put by the handler wins over any change made to the request.
    if (args->response) {
        // The host's response is what the page gets: status, reason, headers (the policy among
        // them) and the body stream read from where it stands.
        ICoreWebView2WebResourceResponse* res = args->response.get();
        int status = 200;
        res->get_StatusCode(&status);
        LPWSTR reason = nullptr;
        res->get_ReasonPhrase(&reason);
        const std::string phrase = reason ? narrow(reason) : std::string();
        CoTaskMemFree(reason);
        HeaderList headers;
        com::Ptr<ICoreWebView2HttpResponseHeaders> h;
        ICoreWebView2HttpResponseHeaders* hp = nullptr;
        if (SUCCEEDED(res->get_Headers(&hp)) && hp) {
            h = com::Ptr<ICoreWebView2HttpResponseHeaders>::adopt(hp);
            ICoreWebView2HttpHeadersCollectionIterator* it = nullptr;
            // Headers are copied in the iterator's order, duplicates included.
            if (SUCCEEDED(hp->GetIterator(&it)) && it) {
                BOOL has = FALSE;
                while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
                    LPWSTR name = nullptr, value = nullptr;
                    if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
                        headers.items.emplace_back(name ? name : L"", value ? value : L"");
                    CoTaskMemFree(name);
                    CoTaskMemFree(value);
                    it->MoveNext(&has);
                }
                it->Release();
            }
        }
        IStream* content = nullptr;
        std::string body;
        if (SUCCEEDED(res->get_Content(&content)) && content) {
            // The body is read from the stream's current position, which may not be its start.
            body = read_stream(content);
            content->Release();
        }
        std::string params = "{\"requestId\":" + quote(id) + ",\"responseCode\":" + std::to_string(status) +
                             ",\"responseHeaders\":" + headers.to_cdp() + ",\"body\":" + quote(base64(body));
        // A phrase is sent only when the host gave one.
        if (!phrase.empty()) params += ",\"responsePhrase\":" + quote(phrase);
        send("Fetch.fulfillRequest", params + "}");
        return;
    }
    // Changed by the host but not answered: the request goes on with its URL, method and headers
    // as they now stand.
    if (r.changed || r.headers->changed) {
        std::string params = "{\"requestId\":" + quote(id) + ",\"url\":" + quote(narrow(r.uri)) +
                             ",\"method\":" + quote(narrow(r.method)) + ",\"headers\":" + r.headers->list.to_cdp();
        if (r.content) {
            LARGE_INTEGER zero{};
            // Rewinds the stream, which the host may have read, so the whole body is sent again.
            r.content->Seek(zero, STREAM_SEEK_SET, nullptr);
            params += ",\"postData\":" + quote(base64(read_stream(r.content.get())));
        }
        send("Fetch.continueRequest", params + "}");
        return;
    }
    // Left without a response, the request goes on to the network, as in WebView2.
    go_on();
}

void WebView::on_binding(const Value& p) {
    const std::string payload = p["payload"].str();
    const auto first = payload.find('\n');
    if (first == std::string::npos) return;
    const std::string kind = payload.substr(0, first);
    const auto second = payload.find('\n', first + 1);
    if (second == std::string::npos) return;
    const std::string href = payload.substr(first + 1, second - first - 1);
    const std::string rest = payload.substr(second + 1);
    if (kind == "m") {
        // Only the top-level document's messages reach the web view's event (a frame's would go
        // to its own frame object, which the host never asked for).
        if (!main_contexts_.count(p["executionContextId"].integer()) || !document_web_message_) return;
        auto args = com::make<WebMessageArgs>();
        args->source = widen(href);
        args->json = widen(rest);
        web_message_.raise(static_cast<ICoreWebView2*>(this), args.get());
    } else if (kind == "w") {
        const auto third = rest.find('\n');
        if (third == std::string::npos) return;
        auto args = com::make<NewWindowArgs>();
        // Only the text "1" counts as user-initiated.
        args->user_initiated = rest.substr(0, third) == "1";
        args->uri = widen(rest.substr(third + 1));
        new_window_.raise(static_cast<ICoreWebView2*>(this), args.get());
        // The request is recorded whether or not the host handled it.
        record("{\"call\":\"NewWindowRequested\",\"uri\":" + quote(narrow(args->uri)) + ",\"handled\":" + b(args->handled) + "}");
        // Not handled: WebView2 opens a popup window of its own; here a new tab of the browser.
        if (!args->handled) send("Target.createTarget", "{\"url\":" + quote(narrow(args->uri)) + "}");
    }
}

void WebView::on_download(const Value& p) {
    auto args = com::make<DownloadArgs>();
    // The file name the browser suggests is offered as the result path, and the host may change
    // it.
    args->path = widen(p["suggestedFilename"].str());
    download_starting_.raise(static_cast<ICoreWebView2*>(this), args.get());
    // The browser refuses every download of the tab itself (it would save it on the test
    // machine): a download the host lets through is noted, not carried out.
    record("{\"call\":\"DownloadStarting\",\"uri\":" + quote(p["url"].str()) + ",\"cancel\":" + b(args->cancel) +
           ",\"handled\":" + b(args->handled) + "}");
}

// A second close sends nothing. After the first, send() and on_event do nothing because closed is
// set.
void WebView::close() {
    if (closed) return;
    if (cdp) {
        // Sent directly on the session, since WebView::send stops once closed is set.
        cdp->send("Target.closeTarget", "{\"targetId\":" + quote(target_id) + "}");
        // The browser ends the tab's connection itself once the tab is gone.
    }
    closed = true;
}

// ---------------------------------------------------------------------------------------------
// The controller: where the tab sits in the host's window.

class Controller final
    : public com::Object<ICoreWebView2Controller2, IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2> {
public:
    // Holds a reference to its web view, which outlives the controller's use of it.
    Controller(WebView* view, HWND parent) : view_(view), parent_(parent) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return out_bool(visible_, out); }
    // Only recorded; the browser's tab is neither shown nor hidden.
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
        visible_ = v != FALSE;
        record_setting("put_IsVisible", b(visible_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { return out_value(bounds_, out); }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        // Bounds set after close are refused and are not stored.
        if (view_->closed) return INVALID_STATE;
        bounds_ = r;
        // Bounds are the parent's pixels; the page's viewport is in CSS pixels at its DPI.
        const UINT dpi = parent_ ? GetDpiForWindow(parent_) : 96;
        // A DPI of 0 counts as 96. At 144 DPI the scale is 1.5, so bounds 0,0,900,600 give a 600
        // by 400 viewport; the +0.5 rounds to the nearest pixel.
        const double scale = (dpi ? dpi : 96) / 96.0;
        const int w = static_cast<int>((r.right - r.left) / scale + 0.5), h = static_cast<int>((r.bottom - r.top) / scale + 0.5);
        record("{\"call\":\"put_Bounds\",\"value\":[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
               std::to_string(r.right) + "," + std::to_string(r.bottom) + "],\"viewport\":[" + std::to_string(w) + "," +
               std::to_string(h) + "],\"dpi\":" + std::to_string(dpi) + "}");
        // An empty rectangle would turn the override off (the browser's own size); it stays as it was.
        if (w > 0 && h > 0) {
            char scale_text[32];
            // Sent as text with four decimals, for example 1.5000.
            std::snprintf(scale_text, sizeof scale_text, "%.4f", scale);
            view_->send("Emulation.setDeviceMetricsOverride", "{\"width\":" + std::to_string(w) + ",\"height\":" +
                                                                  std::to_string(h) + ",\"deviceScaleFactor\":" + scale_text +
                                                                  ",\"mobile\":false}");
        }
        return S_OK;
    }
    // The zoom is always 1.0, because setting it is not taken.
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override { return out_value(1.0, out); }
    STANDIN_NOTIMPL(put_ZoomFactor, (double))
    STANDIN_NOTIMPL_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
    STANDIN_NOTIMPL(SetBoundsAndZoomFactor, (RECT, double))
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (view_->closed) return INVALID_STATE;
        // Keyboard focus stays with the host's window; the tab is brought forward in the browser.
        record_setting("MoveFocus", std::to_string(static_cast<int>(reason)));
        // Sent after the record, so the focus move is noted even if the browser refuses it.
        view_->send("Page.bringToFront", "{}");
        return S_OK;
    }
    STANDIN_NOTIMPL_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    STANDIN_NOTIMPL_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    STANDIN_NOTIMPL_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    STANDIN_NOTIMPL_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override { return out_value(parent_, out); }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
        // A new parent changes which window's DPI put_Bounds uses from then on.
        parent_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        if (view_->closed) return INVALID_STATE;
        record("{\"call\":\"NotifyParentWindowPositionChanged\"}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        // A second Close does nothing and records nothing.
        if (view_->closed) return S_OK;
        record("{\"call\":\"Close\"}");
        view_->close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (!out) return E_POINTER;
        // After close the view is no longer handed out, and the output is null.
        if (view_->closed) {
            *out = nullptr;
            return INVALID_STATE;
        }
        return out_ref(view_, out);
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
        return out_value(background_, out);
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        // WebView2 takes an opaque or a fully transparent colour only.
        if (c.A != 0 && c.A != 255) return E_INVALIDARG;
        background_ = c;
        // The alpha goes to DevTools as 1 or 0, the only two values accepted above.
        const std::string rgba = "{\"r\":" + std::to_string(c.R) + ",\"g\":" + std::to_string(c.G) +
                                 ",\"b\":" + std::to_string(c.B) + ",\"a\":" + (c.A ? "1" : "0") + "}";
        record_setting("put_DefaultBackgroundColor", rgba);
        view_->send("Emulation.setDefaultBackgroundColorOverride", "{\"color\":" + rgba + "}");
        return S_OK;
    }

private:
    com::Ptr<WebView> view_;
    HWND parent_;
    RECT bounds_{};
    bool visible_ = true;
    // All four channels 255, an opaque white.
    COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
};

// ---------------------------------------------------------------------------------------------
// The environment: the browser at the test's address.

class Environment final : public com::Object<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
public:
    // Holds the dispatcher and the browser's address; each controller later opens its own tab
    // there.
    Environment(std::shared_ptr<Dispatcher> ui, std::string host, int port, std::wstring version)
        : ui_(std::move(ui)), host_(std::move(host)), port_(port), version_(std::move(version)) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        // A null reason gives an empty phrase and null headers leave the list empty. The object is
        // only handed to the caller; nothing reaches the browser until a handler puts it into an
        // event's arguments.
        if (!out) return E_POINTER;
        auto* r = new Response;
        r->content = com::Ptr<IStream>(content);
        r->status = status;
        put_text(r->reason, reason);
        // Parsed as "Name: value" lines, so several headers can be given in one text.
        if (headers) r->headers->list.parse(headers);
        *out = r;
        return S_OK;
    }
    // The version text comes from the browser's /json/version answer at environment creation.
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override { return out_text(version_, out); }
    STANDIN_NOTIMPL_EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler)

private:
    std::shared_ptr<Dispatcher> ui_;
    std::string host_;
    int port_;
    std::wstring version_;
};

WebView::WebView(std::shared_ptr<Dispatcher> d, Environment* env) : ui(std::move(d)), env_(env) {
    // The settings keep a raw pointer back to this view, which holds them.
    settings = com::make<Settings>(this);
}

WebView::~WebView() = default;

// Gives out the environment this view was created from.
HRESULT STDMETHODCALLTYPE WebView::get_Environment(ICoreWebView2Environment** out) { return out_ref(env_, out); }

// Opens the tab and readies it off the calling thread; the handler runs on the calling thread.
HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    // The handler and the parent window are checked before any tab is opened.
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    auto view = com::make<WebView>(ui_, this);
    // The controller holds the view. The setup thread captures both, so neither is freed before
    // the handler has run.
    auto controller = com::make<Controller>(view.get(), parent);
    com::Ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    record("{\"call\":\"CreateCoreWebView2Controller\"}");
    // Everything that blocks runs on the new thread: the HTTP request for a tab, the WebSocket
    // connection and the setup calls. Each outcome is posted to the dispatcher, so the handler
    // runs on the thread whose dispatcher the environment holds. fail() reports the failure and
    // completes with ERROR_CONNECTION_REFUSED and no controller.
    const bool started = start_thread([host = host_, port = port_, ui = ui_, view, controller, done] {
        std::string error, body;
        auto fail = [&](const std::string& why) {
            report_failure(why);
            ui->post([done] { done->Invoke(HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED), nullptr); });
        };
        // PUT /json/new?about:blank opens a blank tab and answers its description as JSON.
        if (!http_request(host, port, "PUT", "/json/new?about:blank", body, error)) return fail("cannot open a tab: " + error);
        auto tab = parse_json(body);
        const std::string ws_url = tab ? (*tab)["webSocketDebuggerUrl"].str() : std::string();
        const auto path_at = ws_url.find('/', ws_url.find("//") == std::string::npos ? 0 : ws_url.find("//") + 2);
        if (!tab || path_at == std::string::npos) return fail("the new tab has no DevTools address: " + body);
        // The tab's id is also its top-level frame's id, which on_event and on_request_paused
        // compare with.
        view->target_id = (*tab)["id"].str();
        auto cdp = std::make_shared<Cdp>(ui);
        if (!cdp->connect(host, port, ws_url.substr(path_at), error)) return fail("cannot reach the tab: " + error);
        view->cdp = cdp;
        WebView* v = view.get();
        // The reader's callback holds KEEP, a reference that keeps the view alive while the
        // session reads; V is the raw pointer it calls through.
        com::Ptr<WebView> keep = view;
        if (!cdp->start([keep, v](const std::string& method, const Value& params) { v->on_event(method, params); }))
            return fail("cannot start the tab's reader");
        // The placeholders are replaced with this view's own random names before the script is
        // installed.
        const std::string bridge = replace_all(
            replace_all(replace_all(BRIDGE_SCRIPT, "@BINDING@", view->binding), "@DELIVER@", view->deliver), "@DISABLE@",
            view->disable);
        // Run in order by call(), each one waited for, before the controller is reported. The
        // binding and the bridge must exist before any document loads. The Fetch pattern is the
        // same document pattern that update_interception sends first. Downloads are denied but
        // still reported, which on_download relies on.
        const std::pair<const char*, std::string> steps[] = {
            {"Page.enable", "{}"},
            {"Runtime.enable", "{}"},
            {"Runtime.addBinding", "{\"name\":" + quote(view->binding) + "}"},
            {"Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + quote(bridge) + "}"},
            {"Fetch.enable", "{\"patterns\":[{\"urlPattern\":\"*\",\"resourceType\":\"Document\",\"requestStage\":\"Request\"}]}"},
            {"Browser.setDownloadBehavior", "{\"behavior\":\"deny\",\"eventsEnabled\":true}"},
            // A web view's page counts as focused while its window is; the tab may sit behind another.
            {"Emulation.setFocusEmulationEnabled", "{\"enabled\":true}"},
        };
        // The first setup step that fails ends the setup, and the handler gets the failure.
        for (const auto& [method, params] : steps) {
            Value result;
            if (!cdp->call(method, params, result, error)) return fail("cannot set up the tab: " + error);
        }
        // Reported only once every setup step has succeeded.
        ui->post([done, controller] { done->Invoke(S_OK, controller.get()); });
    });
    // E_OUTOFMEMORY when no thread could start, and the handler is then never called.
    return started ? S_OK : E_OUTOFMEMORY;
}

// "127.0.0.1:PORT"
bool parse_address(const std::wstring& text, std::string& host, int& port) {
    const auto colon = text.rfind(L':');
    if (colon == std::wstring::npos || colon == 0) return false;
    host = narrow(text.substr(0, colon));
    port = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9' || port > 65535) return false;
        port = port * 10 + (text[i] - L'0');
    }
    return port > 0 && port <= 65535;
}

}  // namespace

}  // namespace standin

using namespace standin;

// The loader's export. An unset or empty DOVRA_TEST_DEVTOOLS fails with ERROR_FILE_NOT_FOUND
// before the handler is even checked. The options argument is not used, and the two folders are
// only recorded.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // No browser named: as the real loader where no runtime is installed.
    const wchar_t* address = _wgetenv(L"DOVRA_TEST_DEVTOOLS");
    if (!address || !*address) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (!handler) return E_POINTER;
    std::string host;
    int port = 0;
    if (!parse_address(address, host, port)) {
        report_failure("DOVRA_TEST_DEVTOOLS is not HOST:PORT: " + narrow(address));
        return E_INVALIDARG;
    }
    // The browser's profile is the test's own; the host's folders are only noted.
    record("{\"call\":\"CreateCoreWebView2EnvironmentWithOptions\",\"browserExecutableFolder\":" +
           quote(browserExecutableFolder ? narrow(browserExecutableFolder) : "") + ",\"userDataFolder\":" +
           quote(userDataFolder ? narrow(userDataFolder) : "") + "}");
    // The environment's and every controller's handlers are posted to this thread's dispatcher, so
    // the calling thread must run a message loop for them to arrive.
    auto ui = Dispatcher::of_this_thread();
    com::Ptr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    // The browser is asked on a thread of its own, and only then does the handler get its
    // environment, posted back to the calling thread.
    const bool started = start_thread([host, port, ui, done] {
        std::string body, error;
        if (!http_request(host, port, "GET", "/json/version", body, error)) {
            report_failure("no browser at " + host + ":" + std::to_string(port) + ": " + error);
            ui->post([done] { done->Invoke(HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED), nullptr); });
            return;
        }
        auto v = parse_json(body);
        std::string version = v ? (*v)["Browser"].str() : std::string();
        // The version is what follows the first slash of the Browser field: "NAME/X" gives "X".
        // Without a slash the whole field is kept.
        if (auto slash = version.find('/'); slash != std::string::npos) version = version.substr(slash + 1);
        auto env = com::make<Environment>(ui, host, port, widen(version));
        ui->post([done, env] { done->Invoke(S_OK, env.get()); });
    });
    // E_OUTOFMEMORY when no thread could start; the handler is then never called.
    return started ? S_OK : E_OUTOFMEMORY;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The plain form is the same call with no folders and no options.
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

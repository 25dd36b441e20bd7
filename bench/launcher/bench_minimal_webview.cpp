// The smallest WebKitGTK program that shows what the launcher shows: one undecorated 480 x 280
// window with a web view loading a page of the launcher's size from an in-memory scheme. It prints
// "shown <monotonic seconds>" once the window is mapped and the page has finished loading, and runs
// until it is stopped.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

struct Page {
    std::string html, js, css;
};

// Text of exactly `bytes` bytes: `body`, then a comment of filler.
std::string padded(std::string body, std::size_t bytes, const char* open, const char* close) {
    std::string tail = close;
    std::size_t used = body.size() + std::string(open).size() + tail.size();
    body += open;
    if (bytes > used) body.append(bytes - used, 'x');
    body += tail;
    return body;
}

Page make_page() {
    Page p;
    p.html = padded(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
        "<link rel=\"stylesheet\" href=\"styles.css\"></head><body><div id=\"status\">starting</div>"
        "<script src=\"main.js\"></script></body></html>\n",
        BENCH_HTML_BYTES, "<!--", "-->\n");
    p.js = padded("document.getElementById('status').textContent = 'ready';\n", BENCH_JS_BYTES, "/*", "*/\n");
    p.css = padded("html,body{margin:0;height:100%;background:#15161c;color:#d8dae5;font:13px sans-serif;}\n",
                   BENCH_CSS_BYTES, "/*", "*/\n");
    return p;
}

struct State {
    Page page;
    GtkWidget* window = nullptr;
    bool loaded = false;
    bool mapped = false;
    bool printed = false;
};

void report_if_ready(State& s) {
    if (s.printed || !s.loaded || !s.mapped) return;
    s.printed = true;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("shown %lld.%06ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    std::fflush(stdout);
}

void serve(WebKitURISchemeRequest* req, gpointer data) {
    auto& s = *static_cast<State*>(data);
    std::string path = webkit_uri_scheme_request_get_path(req);
    const std::string* body = nullptr;
    const char* mime = nullptr;
    if (path == "/" || path == "/index.html") body = &s.page.html, mime = "text/html";
    else if (path == "/main.js") body = &s.page.js, mime = "text/javascript";
    else if (path == "/styles.css") body = &s.page.css, mime = "text/css";
    if (body == nullptr) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // The page lives as long as the process, so the stream can borrow it.
    auto len = static_cast<gssize>(body->size());
    GInputStream* in = g_memory_input_stream_new_from_data(body->data(), len, nullptr);
    webkit_uri_scheme_request_finish(req, in, len, mime);
    g_object_unref(in);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    State s;
    s.page = make_page();

    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "bench", serve, &s, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bench");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
    g_object_unref(ctx);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(s.window);
    gtk_window_set_title(win, "bench-minimal-webview");
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_default_size(win, 480, 280);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show(view);

    g_signal_connect(s.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(s.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto& st = *static_cast<State*>(d);
                         st.mapped = true;
                         report_if_ready(st);
                         return FALSE;
                     }),
                     &s);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                         auto& st = *static_cast<State*>(d);
                         if (ev != WEBKIT_LOAD_FINISHED || st.loaded) return;
                         st.loaded = true;
                         report_if_ready(st);
                     }),
                     &s);
    g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);

    // Shown at once, as the launcher shows its window as soon as it is set up.
    gtk_widget_show(s.window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    gtk_main();
    return 0;
}

// The GTK backend: GtkApplication (a second launch reaches the first one as
// Reopen over the session bus), WebKitGTK 4.1 webviews, an Ayatana
// AppIndicator tray, GDBus notifications. Cross-thread calls go through
// g_idle_add; dialogs asked from worker threads wait on a future that the
// dialog's response (or the app quitting) fulfils.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/process.hpp"
#include "window/window.hpp"
#include "window/xdg.hpp"

namespace kavio::window {
namespace {

// Registration, the security setting and local_scheme() share this one name, so the URLs callers
// build from it reach serve().
constexpr const char* SCHEME = "kavio-app";

// Runs fn on the GLib main context.
void on_main(std::function<void()> fn) {
  // The heap copy belongs to the source from here on. It is deleted by the destroy notifier rather
  // than by the callback, so it is freed even if the source is removed without having run.
  auto* heap = new std::function<void()>(std::move(fn));
  // Default priority instead of the lower idle priority keeps tasks from waiting behind redraws.
  // Sources of equal priority run in the order they were added, so tasks queued one after another
  // keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT,
                  [](gpointer p) -> gboolean {
                    (*static_cast<std::function<void()>*>(p))();
                    // One shot: returning G_SOURCE_CONTINUE would run the task again and again.
                    return G_SOURCE_REMOVE;
                  },
                  heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkApp;

// One GTK window holding one web view. The GtkApp owns it and shares its alive flag with it;
// navigate() and load_html() may be called from other threads because they only queue work, while
// the remaining methods touch the widgets directly and belong on the event-loop thread.
class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkApp& app, const WindowSpec& spec, WindowHandlers handlers, std::shared_ptr<std::atomic<bool>> alive);
  const std::string& label() const override { return label_; }
  // True means the request was queued, not that the page loaded; the outcome comes through
  // on_page_load.
  bool navigate(const std::string& url) override {
    if (!*alive_) return false;
    // The task holds its own reference to the flag and tests it before it touches this. The app
    // and its windows may be gone when the task runs, but the flag is still there to say so.
    auto alive = alive_;
    on_main([alive, this, url] {
      if (*alive) load(url);
    });
    return true;
  }
  bool load_html(const std::string& html) override {
    if (!*alive_) return false;
    auto alive = alive_;
    on_main([alive, this, html] {
      // Without a base URL the page has no address to resolve relative links against.
      if (*alive) webkit_web_view_load_html(view_, html.c_str(), nullptr);
    });
    return true;
  }
  bool eval_script(const std::string& js) override {
    // Length -1 means the script ends at its null byte. No callback is given, so the script's
    // result and its errors are not reported, and true says only that it was handed to the view.
    webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  }
  bool show() override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return true;
  }
  bool hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return true;
  }
  bool focus() override {
    gtk_window_present(window_);
    return true;
  }
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

 private:
  // Event-loop thread. A navigation asked for while the first page is still
  // loading waits for it, so that page's own load is started, reported and
  // ended rather than silently replaced; the latest such request wins.
  void load(const std::string& url) {
    // With start page A loading, navigate(B) and then navigate(C) leave only C in deferred_. When
    // A ends, C is loaded and B never is.
    if (first_load_pending_) {
      deferred_ = url;
      return;
    }
    // Kept for load_changed(), which reports it while the view has no URI of its own.
    requested_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
  }
  void first_load_ended() {
    // Reached both from the end of a load and from the constructor's timer, so later calls have to
    // do nothing.
    if (!first_load_pending_) return;
    // Cleared before load() is called, which would otherwise put the same URL back into deferred_.
    first_load_pending_ = false;
    if (deferred_) {
      std::string url = std::move(*deferred_);
      deferred_.reset();
      load(url);
    }
  }
  // Turns WebKit's load events into the Started and Finished reports. Redirects and commits are
  // passed over. For a failed load the order is STARTED, load_failed(), FINISHED, and failed_
  // carries the failure from the second to the third.
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    const char* uri = webkit_web_view_get_uri(view);
    // Early in a load the view may not know its URI yet: it is the one we asked for.
    std::string url = uri && *uri ? uri : self->requested_;
    if (event == WEBKIT_LOAD_STARTED) {
      // A new load starts with a clean slate; a failure left over from the previous page would
      // suppress this page's Finished.
      self->failed_ = false;
      if (self->handlers_.on_page_load) self->handlers_.on_page_load(*self, url, PageLoad::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // A failed load ends with FINISHED too; it must never count as arrived.
      if (!self->failed_ && self->handlers_.on_page_load) self->handlers_.on_page_load(*self, url, PageLoad::Finished);
      // Comes after the report, so the owner hears of the first page's end before the deferred
      // load begins. It runs for a failed first page too, which must also release the waiting URL.
      self->first_load_ended();
    }
  }
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self_p) {
    static_cast<GtkWebWindow*>(self_p)->failed_ = true;
    // Handled: no built-in error page, whose own load would finish under the
    // refused URL and look like a page from the core.
    return TRUE;
  }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    // Closing is left to the owner, who may hide the window or end the app. Since GTK does not
    // destroy the widget, window_ and view_ stay usable after a click on the close button.
    if (self->handlers_.on_close_requested) self->handlers_.on_close_requested(*self);
    return TRUE;  // never closed by the framework
  }

  friend class GtkApp;
  std::string label_;
  WindowHandlers handlers_;
  // Shared with the GtkApp and with queued tasks; false once the loop has ended or the app is
  // being destroyed.
  std::shared_ptr<std::atomic<bool>> alive_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool failed_ = false;
  bool first_load_pending_ = false;
  // The URL last handed to the view by load().
  std::string requested_;
  // The URL that waits for the first page to end; empty when nothing waits.
  std::optional<std::string> deferred_;
};

// Owns the GtkApplication, the windows, the tray and the open dialogs. run() drives the loop and
// reports Ready, Reopen and Exit; other threads reach it through dispatch(), request_exit() and
// message_dialog(), which queue their work with on_main(). The alive flag turns late calls away,
// and dialogs_mu_ guards the dialogs that worker threads are waiting on.
class GtkApp final : public App {
 public:
  // With G_APPLICATION_NON_UNIQUE each process is its own first instance, so a second launch gets
  // its own Ready instead of sending Reopen to the first.
  GtkApp(const std::string& app_id, bool single_instance)
      : app_(gtk_application_new(app_id.c_str(),
                                 single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE)),
        alive_(std::make_shared<std::atomic<bool>>(true)) {}
  ~GtkApp() override {
    *alive_ = false;
    // Another app may have taken the scheme over since, and its claim must stay. If it is still
    // ours, clearing it keeps serve() from reaching a destroyed app.
    if (scheme_app() == this) scheme_app() = nullptr;
    remove_tray();
    g_object_unref(app_);
  }

  std::string local_scheme() const override { return SCHEME; }
  void set_local_assets(AssetResolver resolver) override {
    // This and the line that claims the scheme run on each call, so a later call swaps the
    // resolver even though the registration below happens once.
    assets_ = std::move(resolver);
    // The scheme belongs to the process's one web context and can be
    // registered only once; it serves the app that set assets last.
    scheme_app() = this;
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, SCHEME, &GtkApp::serve, nullptr, nullptr);
    // Marks the scheme as secure, so WebKit does not treat its resources as insecure content on a
    // secure page.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), SCHEME);
  }
  // GTK accepts application windows only once the application has started up, so this belongs in
  // the Ready handler or later. The returned pointer stays valid for the app's lifetime: windows
  // are not removed from the list, and growth of the vector moves the unique_ptrs, not the
  // windows.
  Window* create_window(const WindowSpec& spec, WindowHandlers handlers) override {
    windows_.push_back(std::make_unique<GtkWebWindow>(*this, spec, std::move(handlers), alive_));
    return windows_.back().get();
  }
  Window* find_window(const std::string& label) override {
    // If two windows share a label, the one created first is found.
    for (auto& w : windows_)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  // Writes the icon to a folder of this process, points the indicator at it and builds the menu.
  // The icon comes from the RGBA pixels if there are any, otherwise from the title.
  bool set_tray(const TraySpec& spec, MenuHandler handler) override {
    tray_handler_ = std::move(handler);
    // g_get_user_runtime_dir falls back to the cache folder.
    const std::string base = g_get_user_runtime_dir();
    remove_stale_tray_folders(base, spec.id);
    // The process id in the folder name keeps two running instances with the same tray id apart.
    std::string dir = tray_icon_folder(base, spec.id, getpid());
    g_mkdir_with_parents(dir.c_str(), 0700);
    // Remembered before the icon is written, so remove_tray() also clears the folder when saving
    // fails.
    tray_dir_ = dir;
    if (!spec.icon_rgba.empty()) {
      // The pixbuf borrows the pixels without copying them, so spec must outlive it, which it does
      // as the pixbuf is released below. Rows are taken as tightly packed, 4 bytes a pixel: an
      // icon 22 wide has rows of 88 bytes, and at 22 high the buffer must hold 1936.
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width,
                                               spec.icon_height, spec.icon_width * 4, nullptr, nullptr);
      bool saved = gdk_pixbuf_save(pb, (dir + "/" + spec.id + ".png").c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
      if (!saved) return false;
    } else if (!spec.title.empty() && !draw_title_icon(spec.title, dir + "/" + spec.id + ".png")) {
      return false;
    }
    // The second argument is an icon name, looked up in dir. It has to match the file written
    // above, which is spec.id plus ".png".
    indicator_ = app_indicator_new_with_path(spec.id.c_str(), spec.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             dir.c_str());
    if (!indicator_) return false;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec.items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* w = item.check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                : gtk_menu_item_new_with_label(item.label.c_str());
      if (item.check) {
        // Done before the "activate" handler is connected, because setting the mark emits that
        // signal and the tray handler would take it for a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        // Only check items are entered here, which is how set_menu_item_checked() tells them from
        // plain ones. For a repeated id the last item is kept.
        checks_[item.id] = GTK_CHECK_MENU_ITEM(w);
      }
      // The widget gets its own copy of the id, freed along with it, since the spec may be gone by
      // the time of a click.
      g_object_set_data_full(G_OBJECT(w), "kavio-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self_p) {
                         auto* self = static_cast<GtkApp*>(self_p);
                         if (self->setting_mark_) return;  // our own mark change, not a click
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kavio-id"));
                         if (self->tray_handler_ && id) self->tray_handler_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (!spec.title.empty()) app_indicator_set_label(indicator_, spec.title.c_str(), spec.title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }
  bool set_menu_item_checked(const std::string& id, bool checked) override {
    auto it = checks_.find(id);
    if (it == checks_.end()) return false;
    // GTK emits "activate" from within set_active when the mark changes. The flag is up for just
    // that call, so the handler ignores the change and real clicks still get through.
    setting_mark_ = true;
    gtk_check_menu_item_set_active(it->second, checked);
    setting_mark_ = false;
    return true;
  }
  // The indicator protocol delivers no clicks: every click opens the menu.
  bool set_tray_clicks(std::function<void(TrayClick)>) override { return false; }
  bool popup_tray_menu() override { return false; }
  std::optional<std::pair<int, int>> screen_size() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // There may be no primary monitor, as is usual on Wayland; the first one then stands in.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle geo{};
    gdk_monitor_get_geometry(monitor, &geo);
    // GDK measures in application pixels, after scaling: a 3840x2160 monitor at scale 2 gives
    // 1920x1080.
    return std::make_pair(geo.width, geo.height);
  }
  std::unique_ptr<HotKeyListener> hotkey_listener(std::string* why_not) override;
  bool open_url(const std::string& url) override {
    // xdg-open may run the browser in the foreground for as long as it is
    // open; it is reaped on a thread of its own and never killed.
    try {
      // The thread captures the URL by value and nothing of the app, so it may outlive both the
      // caller and the app. True therefore means that the thread started, not that a browser
      // opened.
      std::thread([url] {
        // Linux allows 15 characters for a thread name and refuses longer ones; this one has 14.
        pthread_setname_np(pthread_self(), "kavio-open-url");
        util::ProcessOptions options;
        options.capture_output = false;
        util::run_process({"xdg-open", url}, options);
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // This desktop has no global app menu; callers put such items in the tray.
  bool set_app_menu(const std::vector<MenuItem>&, MenuHandler) override { return false; }
  bool notify(const std::string& title, const std::string& body) override {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Sent without waiting for a reply, so true means the call was handed to the bus, not that a
    // notification was shown. The 0 replaces no earlier notification, the two null arguments are
    // the empty action and hint lists, and -1 leaves the display time to the notification server.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Kavio", 0u, "", title.c_str(), body.c_str(), nullptr,
                                         nullptr, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    return true;
  }
  // Blocks until the dialog is answered. It must not be called on the event-loop thread: the wait
  // would hold up the very loop that has to open the dialog.
  bool message_dialog(const DialogSpec& spec) override {
    auto pending = std::make_shared<PendingDialog>();
    auto answer = pending->answer.get_future();
    {
      std::lock_guard lock(dialogs_mu_);
      // Test and insertion happen under one lock. A closing app either finds this dialog in the
      // list and answers it, or has set dialogs_closed_ already and it is refused here; no caller
      // is left waiting in between.
      if (dialogs_closed_ || !*alive_) return false;
      dialogs_.push_back(pending);
    }
    on_main([this, spec, pending] { open_dialog(spec, pending); });
    return answer.get();
  }
  // True means queued. The task runs on the event-loop thread, even if dispatch() was called from
  // there, and so never before dispatch() returns.
  bool dispatch(std::function<void()> task) override {
    if (!*alive_) return false;
    on_main(std::move(task));
    return true;
  }
  void request_exit(int code) override {
    exit_code_ = code;
    on_main([this] {
      // Answers the waiting workers before the loop ends, since no dialog can respond after it.
      close_dialogs();
      g_application_quit(G_APPLICATION(app_));
    });
  }
  int run(std::function<void(RunEvent)> on_event) override {
    on_event_ = std::move(on_event);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self_p) {
                       auto* self = static_cast<GtkApp*>(self_p);
                       // The first activation is this process's own start; later ones come from
                       // further launches.
                       if (!self->ready_) {
                         self->ready_ = true;
                         // GtkApplication ends by itself when it has no windows and no holds. The
                         // hold keeps a tray-only app running until request_exit().
                         g_application_hold(G_APPLICATION(self->app_));
                         for (int s : {SIGTERM, SIGINT, SIGHUP})
                           self->signal_sources_.push_back(g_unix_signal_add(s, +[](gpointer p) -> gboolean {
                             // GLib delivers these signals on the main loop, not in a signal
                             // handler, so the ordinary exit path can be used.
                             static_cast<GtkApp*>(p)->request_exit(0);
                             return G_SOURCE_CONTINUE;
                           }, self));
                         if (self->on_event_) self->on_event_(RunEvent::Ready);
                       } else if (self->on_event_) {
                         self->on_event_(RunEvent::Reopen);
                       }
                     }),
                     this);
    // Returns when the app quits. In a second launch of a single-instance app it returns once the
    // first has been activated; ready_ is then still false, so no Exit is reported and the result
    // is GLib's status instead of exit_code_.
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    *alive_ = false;
    close_dialogs();  // also those asked for while the loop was ending
    for (guint id : signal_sources_) g_source_remove(id);  // they point at this app
    signal_sources_.clear();
    remove_tray();
    // The alive flag is already false here, so dispatch(), navigate() and load_html() answer false
    // when called from the Exit handler.
    if (ready_ && on_event_) on_event_(RunEvent::Exit);
    return ready_ ? exit_code_ : status;
  }

 private:
  // The title's first letters, white on transparent, as the item's icon.
  static bool draw_title_icon(const std::string& title, const std::string& file) {
    constexpr int SIZE = 22;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIZE, SIZE);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold 14");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, title.c_str(), -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    // Centres the text: a layout 14 wide and 18 high in the 22-pixel square starts at x = 4, y =
    // 2.
    cairo_move_to(cr, (SIZE - w) / 2.0, (SIZE - h) / 2.0);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
  }

  static GtkApp*& scheme_app() {
    static GtkApp* app = nullptr;  // event-loop thread only
    return app;
  }
  // Answers a request for the local scheme from the current app's resolver. With no app, no
  // resolver or no matching asset, the page gets a "not found" error.
  static void serve(WebKitURISchemeRequest* request, gpointer) {
    GtkApp* self = scheme_app();
    std::optional<Asset> asset;
    if (self && self->assets_) asset = self->assets_(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    auto* body = new std::string(std::move(asset->body));
    // The stream reads straight from the string and does not copy it, hence the empty free
    // function. The string is tied to the stream object below and lives as long as WebKit holds
    // the stream, which may be well after this function returns.
    GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "kavio-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!asset->content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
    // Takes ownership of the headers, so they are not released here, unlike the response and the
    // stream.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // A dialog asked for by a worker thread: answered once, by the owner's
  // response or by the app quitting (false).
  struct PendingDialog {
    // Can be set only once; a second set_value would throw, which is what answered prevents.
    std::promise<bool> answer;
    // Guarded by dialogs_mu_.
    bool answered = false;
    GtkWidget* widget = nullptr;  // event-loop thread only
  };

  void answer(const std::shared_ptr<PendingDialog>& pending, bool value) {
    // The user's response and the app's quitting can both try to answer. The first one through the
    // lock wins, and the other leaves without effect.
    std::lock_guard lock(dialogs_mu_);
    if (pending->answered) return;
    pending->answered = true;
    pending->answer.set_value(value);
    std::erase(dialogs_, pending);
  }

  // Event-loop thread. No nested main loop: the dialog answers through its
  // response signal, so quitting and signals still reach the app while it
  // is open.
  void open_dialog(const DialogSpec& spec, const std::shared_ptr<PendingDialog>& pending) {
    {
      std::lock_guard lock(dialogs_mu_);
      if (pending->answered) return;  // the app quit before it could open
    }
    GtkWindow* parent = nullptr;
    // The cast holds because windows_ contains nothing but GtkWebWindow. An unknown label gives a
    // null pointer, and the dialog opens without a parent.
    if (auto* w = static_cast<GtkWebWindow*>(find_window(spec.parent_label))) parent = w->window_;
    // The text goes through "%s" so that a percent sign in it is shown as it is and not read as a
    // format.
    GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_INFO,
                                          spec.cancel_label.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                          spec.text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), spec.title.c_str());
    if (parent) {
      gtk_window_set_transient_for(GTK_WINDOW(d), parent);
      gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    if (!spec.cancel_label.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(d), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), spec.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    }
    pending->widget = d;
    struct Response {
      GtkApp* app;
      std::shared_ptr<PendingDialog> pending;
      bool single;
    };
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint r, gpointer p) {
                            auto* resp = static_cast<Response*>(p);
                            // With a cancel button only ACCEPT is yes; with the single OK button,
                            // OK is yes too. Closing the dialog by its window frame or with Escape
                            // gives another response, so it counts as no in both cases.
                            bool yes = r == GTK_RESPONSE_ACCEPT || (resp->single && r == GTK_RESPONSE_OK);
                            // Cleared before the widget is destroyed, so close_dialogs() cannot
                            // destroy it a second time.
                            resp->pending->widget = nullptr;
                            resp->app->answer(resp->pending, yes);
                            gtk_widget_destroy(GTK_WIDGET(dialog));
                          }),
                          new Response{this, pending, spec.cancel_label.empty()},
                          +[](gpointer p, GClosure*) { delete static_cast<Response*>(p); }, GConnectFlags(0));
    gtk_widget_show_all(d);
  }

  // Every dialog still open or yet to open answers false and goes away; later
  // requests answer false at once.
  void close_dialogs() {
    std::vector<std::shared_ptr<PendingDialog>> open;
    {
      std::lock_guard lock(dialogs_mu_);
      dialogs_closed_ = true;
      // Taken out under the lock and answered outside it: answer() locks the same non-recursive
      // mutex and erases from dialogs_, which would upset a loop over that list.
      open.swap(dialogs_);
    }
    for (auto& pending : open) {
      // Null for a dialog whose open_dialog() has not run yet; that one will find itself answered
      // and return without opening.
      GtkWidget* w = pending->widget;
      pending->widget = nullptr;
      answer(pending, false);
      if (w) gtk_widget_destroy(w);
    }
  }

  // The icon folder goes with the process; folders of killed shells are
  // removed by the next start.
  void remove_tray() {
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (!tray_dir_.empty()) remove_tray_folder(tray_dir_);
    tray_dir_.clear();
  }

  friend class GtkWebWindow;
  std::string tray_dir_;
  std::mutex dialogs_mu_;
  std::vector<std::shared_ptr<PendingDialog>> dialogs_;
  bool dialogs_closed_ = false;
  GtkApplication* app_;
  std::shared_ptr<std::atomic<bool>> alive_;
  AssetResolver assets_;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  AppIndicator* indicator_ = nullptr;
  MenuHandler tray_handler_;
  std::map<std::string, GtkCheckMenuItem*> checks_;
  // True only while set_menu_item_checked() changes a mark.
  bool setting_mark_ = false;
  std::function<void(RunEvent)> on_event_;
  bool ready_ = false;
  int exit_code_ = 0;
  std::vector<guint> signal_sources_;
};

GtkWebWindow::GtkWebWindow(GtkApp& app, const WindowSpec& spec, WindowHandlers handlers,
                           std::shared_ptr<std::atomic<bool>> alive)
    : label_(spec.label), handlers_(std::move(handlers)), alive_(std::move(alive)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app.app_));
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  GdkGeometry geo{};
  geo.min_width = spec.min_width;
  geo.min_height = spec.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // Handlers are connected before the first load() below, so that the start page's events are
  // reported as well.
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (spec.position) gtk_window_move(window_, spec.position->first, spec.position->second);
  if (spec.keep_above) gtk_window_set_keep_above(window_, TRUE);
  // Showing just the view leaves the window hidden but its content ready for a later show().
  if (spec.hidden)
    gtk_widget_show(GTK_WIDGET(view_));
  else
    gtk_widget_show_all(GTK_WIDGET(window_));
  if (!spec.start_url.empty()) {
    load(spec.start_url);
    // Set after load(), which would otherwise defer the start page itself and wait for a load that
    // never began.
    first_load_pending_ = true;
    // A first page that never ends (a web process that died) must not hold
    // later navigations back for good.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 5, +[](gpointer p) -> gboolean {
      auto* w = static_cast<std::pair<GtkWebWindow*, std::shared_ptr<std::atomic<bool>>>*>(p);
      // If the first page ended within the five seconds, this call finds nothing pending and does
      // nothing. The pair holds its own reference to the alive flag, because the timer can outlast
      // the window.
      if (*w->second) w->first->first_load_ended();
      return G_SOURCE_REMOVE;
    }, new std::pair<GtkWebWindow*, std::shared_ptr<std::atomic<bool>>>(this, alive_),
    +[](gpointer p) { delete static_cast<std::pair<GtkWebWindow*, std::shared_ptr<std::atomic<bool>>>*>(p); });
  }
}

// Alt+Space grabbed on the root window with every lock-modifier variant, so
// Caps Lock or Num Lock never hide the key.
class X11HotKeyListener final : public HotKeyListener {
 public:
  // The descriptor is made here and not in listen(), so a stop() that comes before listen() is not
  // lost.
  X11HotKeyListener() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11HotKeyListener() override {
    if (wake_ >= 0) ::close(wake_);
  }
  std::optional<std::string> listen(std::function<void()> on_press) override {
    if (wake_ < 0) return std::string("no wake-up descriptor");
    // A connection of its own, so the blocking loop shares no event queue with GTK. Closing it on
    // return, through closer, also makes the server drop the grabs.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::string("cannot open the X display");
    struct Close {
      Display* d;
      ~Close() { XCloseDisplay(d); }
    } closer{d};
    const ::Window root = DefaultRootWindow(d);
    const KeyCode code = XKeysymToKeycode(d, XK_space);
    if (!code) return std::string("the keyboard has no space key");
    // Checked requests on the display's own XCB connection hand their error
    // back here. Xlib's error handler is process-wide and the toolkit swaps it
    // around its own error traps, so an error routed through it can be lost.
    xcb_connection_t* c = XGetXCBConnection(d);
    std::vector<xcb_void_cookie_t> grabs;
    // A grab matches the modifier state exactly, so each lock combination needs its own. With Alt
    // at 8, Caps Lock at 2 and Mod2, usually Num Lock, at 16, the masks are 8, 10, 24 and 26.
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      grabs.push_back(xcb_grab_key_checked(c, 0, root, std::uint16_t(Mod1Mask | locks), code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
    int error = 0;
    // All four replies are collected even after an error, because each error is allocated for us
    // to free. The first is kept for the message.
    for (auto cookie : grabs) {
      if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        if (!error) error = e->error_code;
        std::free(e);
      }
    }
    if (error) {
      char text[256] = {};
      XGetErrorText(d, error, text, sizeof text);
      // Some variants may have been granted before one failed; AnyModifier drops them all, so the
      // key does not stay half grabbed.
      XUngrabKey(d, code, AnyModifier, root);
      XSync(d, False);
      return std::string("grabbing Alt+Space failed: ") + text;
    }
    // A held key repeats as presses alone; only the first one counts.
    XkbSetDetectableAutoRepeat(d, True, nullptr);
    bool held = false;
    for (;;) {
      // Xlib may already have read events into its own queue, and poll() would not wake for those.
      // The queue is therefore emptied before each wait; XPending also sends requests still
      // buffered.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == KeyPress && event.xkey.keycode == code) {
          // Runs on the listening thread, so a slow callback delays further presses and the
          // reaction to stop().
          if (!held) on_press();
          held = true;
        } else if (event.type == KeyRelease && event.xkey.keycode == code) {
          held = false;
        }
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::string("waiting for the X display failed");
      }
      // The counter is never read back, so the descriptor stays readable: once stopped, a listener
      // ends each later listen() too. Tested before the display, so a requested stop is not
      // reported as a lost connection.
      if (fds[1].revents) return std::nullopt;
      if (fds[0].revents & (POLLHUP | POLLERR)) return std::string("the X display connection was lost");
    }
  }
  void stop() override {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int wake_;
};

std::unique_ptr<HotKeyListener> GtkApp::hotkey_listener(std::string* why_not) {
  // Key grabs need an X server, and the answer is about the display GTK opened. The caller gets
  // null and, if it passed why_not, the reason.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    if (why_not) *why_not = "not an X11 session, and this desktop offers no global hot key to programs";
    return nullptr;
  }
  return std::make_unique<X11HotKeyListener>();
}

}  // namespace

namespace {

// A function-local static is built on first use, so the hook can be set during static
// initialization as well.
std::function<void()>& display_lost_hook() {
  static std::function<void()> hook;
  return hook;
}

// The X connection is gone: the toolkit's own handler would _exit() at once.
int on_x_io_error(Display*) {
  // The last code of the app to run: Xlib does not expect this handler to return, and _exit()
  // skips destructors and atexit handlers. Cleanup that must happen has to be done in the hook.
  if (auto& hook = display_lost_hook()) hook();
  ::_exit(1);
}

}  // namespace

// Replaces the earlier hook; an empty one leaves just the exit.
void set_display_lost_hook(std::function<void()> hook) { display_lost_hook() = std::move(hook); }

// Returns null when no display can be opened, so the caller can report the reason or go on without
// windows. Nothing else here may be used before gtk_init_check() has succeeded.
std::unique_ptr<App> make_gtk_app(const std::string& app_id, std::string* why_not, bool single_instance) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (why_not) *why_not = "no display could be opened (DISPLAY/WAYLAND_DISPLAY unset or unusable)";
    return nullptr;
  }
  // Installed after GTK's initialization, which puts in the toolkit's own handler and would
  // replace ours.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_x_io_error);
  return std::make_unique<GtkApp>(app_id, single_instance);
}

}  // namespace kavio::window

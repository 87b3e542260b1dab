// The desktop's proxy through GLib's GProxyResolver and GNOME's proxy settings.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

#include "platform/proxy.h"

namespace quorvel::platform {
namespace {

// One lookup's state; left behind (not freed) when the resolver never answers a cancel.
struct Pending {
  // Filled by looked_up from the resolver's answer; null means the lookup failed, with err
  // carrying the reason.
  gchar** answers = nullptr;
  GError* err = nullptr;
  // Checked by both loops in lookup(). looked_up sets it on this same thread, because the callback
  // is dispatched through the lookup's own context.
  bool done = false;
};

void looked_up(GObject* src, GAsyncResult* res, gpointer ud) {
  auto* p = static_cast<Pending*>(ud);
  p->answers = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(src), res, &p->err);
  p->done = true;
}

// Sets the bool behind ud, which ends the second loop in lookup(), and removes the timeout source.
gboolean stop_iterating(gpointer ud) {
  *static_cast<bool*>(ud) = true;
  return G_SOURCE_REMOVE;
}

// g_settings_new aborts on a schema that is not installed, so desktop() checks both schemas with
// this recursive lookup first.
bool has_schema(const char* id) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* s = src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
  if (s) g_settings_schema_unref(s);
  return s != nullptr;
}

std::string take_string(gchar* s) {
  std::string out(s ? s : "");
  g_free(s);
  return out;
}

class GlibProxyResolver final : public ProxyResolver {
 public:
  // The default resolver lives as long as the process; it is thread-safe.
  GlibProxyResolver()
      : resolver_(g_proxy_resolver_get_default()),
        gnome_(std::strcmp(G_OBJECT_TYPE_NAME(resolver_), "GProxyResolverGnome") == 0) {}

  ProxyAnswer lookup(const std::string& url, std::stop_token stop) const override {
    ProxyAnswer out;
    out.desktop = desktop();
    // A context of this lookup's own, so that a resolver that never answers holds nothing else.
    GMainContext* ctx = g_main_context_new();
    // Made thread-default so that the async call delivers looked_up through ctx, which only this
    // thread iterates.
    g_main_context_push_thread_default(ctx);
    GCancellable* cancel = g_cancellable_new();
    auto* p = new Pending();
    g_proxy_resolver_lookup_async(resolver_, url.c_str(), cancel, &looked_up, p);
    {
      // A stop request cancels the lookup and wakes the blocked iteration, so the loop condition
      // is checked again.
      std::stop_callback on_stop(stop, [&] {
        g_cancellable_cancel(cancel);
        g_main_context_wakeup(ctx);
      });
      while (!p->done && !stop.stop_requested()) g_main_context_iteration(ctx, TRUE);
      // A cancelled lookup answers at once; one that does not is given a moment, then left.
      bool late = false;
      // If the first loop ended with an answer, this loop exits at once. After a stop it waits at
      // most 500 ms for the cancelled lookup to report.
      GSource* t = g_timeout_source_new(500);
      g_source_set_callback(t, &stop_iterating, &late, nullptr);
      g_source_attach(t, ctx);
      while (!p->done && !late) g_main_context_iteration(ctx, TRUE);
      g_source_destroy(t);
      g_source_unref(t);
    }
    g_main_context_pop_thread_default(ctx);
    g_object_unref(cancel);
    g_main_context_unref(ctx);
    // Not done means a stop ended both loops. p is not deleted here, because looked_up may still
    // be called with it.
    if (!p->done) {
      out.error = "the desktop's proxy lookup was stopped";
      return out;
    }
    if (p->answers)
      for (gchar** a = p->answers; *a; ++a) out.proxies.emplace_back(*a);
    else out.error = p->err ? p->err->message : "the desktop's proxy lookup failed";
    g_strfreev(p->answers);
    if (p->err) g_error_free(p->err);
    delete p;
    return out;
  }

 private:
  DesktopProxySettings desktop() const {
    DesktopProxySettings d;
    if (!gnome_) {
      // libproxy's own reading of the environment.
      for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
        if (const char* e = std::getenv(v); e && *e) d.from_environment = true;
      return d;
    }
    if (!has_schema("org.gnome.system.proxy") || !has_schema("org.gnome.system.proxy.http")) return d;
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    // Any mode other than none counts as a proxy set by the desktop.
    d.own = take_string(g_settings_get_string(proxy, "mode")) != "none";
    g_object_unref(proxy);
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    if (g_settings_get_boolean(http, "use-authentication")) {
      DesktopProxySettings::Auth a{.host = take_string(g_settings_get_string(http, "host")),
                                   .port = g_settings_get_int(http, "port"),
                                   .user = take_string(g_settings_get_string(http, "authentication-user")),
                                   .password = take_string(g_settings_get_string(http, "authentication-password"))};
      // Credentials without a host are discarded, leaving http_auth unset.
      if (!a.host.empty()) d.http_auth = std::move(a);
    }
    g_object_unref(http);
    return d;
  }

  GProxyResolver* resolver_;
  bool gnome_;
};

}  // namespace

std::shared_ptr<const ProxyResolver> desktop_proxy_resolver() { return std::make_shared<GlibProxyResolver>(); }

}  // namespace quorvel::platform

#include "platform/engine/web_engine.h"

#include <cstdio>

#include "platform/app.h"
#include "platform/transport/wire.h"

namespace shell::platform {
namespace {

// A page the extension serves: its id, the origin whose documents get the scripts, their numbers.
GVariant* designation(guint64 page, const std::string& origin, const std::vector<guint64>& scripts) {
  return g_variant_new(
      "(ts@at)", page, origin.c_str(),  // wire::kDesignate
      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, scripts.data(), scripts.size(), sizeof(guint64)));
}

// Every new web process starts out knowing the scripts and the pages designated so far.
void on_initialize_extensions(WebKitWebContext* context, gpointer data) {
  const auto* engine = static_cast<WebEngine*>(data);
  GVariantBuilder scripts;
  g_variant_builder_init(&scripts, G_VARIANT_TYPE(wire::kScripts.type));
  for (const auto& [text, number] : engine->script_numbers) {
    g_variant_builder_add(&scripts, wire::kScript, number, text.c_str());
  }
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("a(tsat)"));
  for (const auto& [page, numbers] : engine->designated) {
    g_variant_builder_add_value(&pages, designation(page, engine->own_origin, numbers));
  }
  GVariant* startup[] = {g_variant_builder_end(&scripts), g_variant_builder_end(&pages),
                         g_variant_new_boolean(engine->console_to_shell),
                         g_variant_new_string(engine->threads ? engine->own_origin.c_str() : "")};
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_tuple(startup, 4));
}

}  // namespace

std::string_view Application::extension_file() { return "libshell-webext.so"; }

bool WebEngine::create() {
  if (context) return false;
  const auto data = GRef<WebKitWebsiteDataManager>::adopt(
      website_data_dir
          ? webkit_website_data_manager_new("base-data-directory", (*website_data_dir + "/web").c_str(),
                                            "base-cache-directory", (*website_data_dir + "/web-cache").c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral());
  context = GRef<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  // Web processes run in the engine's sandbox: a page that took over its web process through a
  // flaw in the engine still sees none of the person's files, only what the engine mounts for it
  // and the folder of the extension that carries commands (read-only). Where the sandbox cannot
  // run, pages are still shown, and the shell says so once.
  if (!sandbox_turned_off()) {
    if (const auto reason = sandbox.unavailable()) {
      std::fprintf(stderr, "Tessarin desktop shell: web content runs without the engine's sandbox: %s\n",
                   reason->c_str());
      accessibility.cancel();  // the web processes reach the accessibility bus themselves
    } else {
      webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
      webkit_web_context_add_path_to_sandbox(context.get(), extension_dir.c_str(), TRUE);
      // The folder holds the accessibility proxy's socket and nothing else.
      if (const auto proxy = accessibility.ready()) {
        webkit_web_context_add_path_to_sandbox(context.get(), proxy->c_str(), TRUE);
      }
    }
  }
  webkit_web_context_set_web_extensions_directory(context.get(), extension_dir.c_str());
  g_signal_connect(context.get(), "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), this);
  return true;
}

guint64 WebEngine::designate(WebKitWebView* view, const std::vector<std::string>& scripts) {
  const guint64 page = webkit_web_view_get_page_id(view);
  std::vector<guint64> numbers;
  GVariantBuilder fresh;
  g_variant_builder_init(&fresh, G_VARIANT_TYPE(wire::kScripts.type));
  bool any_fresh = false;
  for (const std::string& script : scripts) {
    const auto [at, added] = script_numbers.try_emplace(script, script_numbers.size() + 1);
    if (added) {
      g_variant_builder_add(&fresh, wire::kScript, at->second, script.c_str());
      any_fresh = true;
    }
    numbers.push_back(at->second);
  }
  // Web processes that already run learn the scripts they have not had yet, then the page; both
  // are queued ahead of the window's first load, in this order.
  GVariant* fresh_scripts = g_variant_builder_end(&fresh);
  if (any_fresh) {
    webkit_web_context_send_message_to_all_extensions(context.get(),
                                                      webkit_user_message_new(wire::kScripts.name, fresh_scripts));
  } else {
    g_variant_unref(g_variant_ref_sink(fresh_scripts));
  }
  webkit_web_context_send_message_to_all_extensions(
      context.get(), webkit_user_message_new(wire::kDesignate.name, designation(page, own_origin, numbers)));
  designated[page] = std::move(numbers);
  return page;
}

void WebEngine::release(guint64 page) {
  if (designated.erase(page) == 0) return;
  webkit_web_context_send_message_to_all_extensions(
      context.get(), webkit_user_message_new(wire::kRelease.name, g_variant_new(wire::kRelease.type, page)));
}

}  // namespace shell::platform

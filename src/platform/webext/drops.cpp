// Drops the page leaves alone (files dragged from the file manager): a watch in a script world
// of its own, which the page's scripts cannot reach into, tells the shell of them.

#include <string_view>

#include "platform/webext/extension.h"
#include "platform/transport/wire.h"
#include "shell_webext_texts.h"

namespace shell::webext {
namespace {

// The script world of the drop watch.
WebKitScriptWorld* drop_world() {
  static WebKitScriptWorld* const world = webkit_script_world_new_with_name("shell-drops");
  return world;
}

// The page left a drop alone: the shell hands over the files the drag carried.
void report_drop(gpointer page_id_ptr) {
  WebKitWebPage* page = page_by_id(GPOINTER_TO_SIZE(page_id_ptr));
  if (!page || !may_call(page)) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(wire::kDropped.name, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

void watch_drops(WebKitFrame* frame, guint64 page_id) {
  const auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, drop_world()));
  const auto report =
      Value::adopt(jsc_value_new_function(ctx.get(), nullptr, G_CALLBACK(report_drop),
                                          GSIZE_TO_POINTER(static_cast<gsize>(page_id)), nullptr, G_TYPE_NONE, 0));
  const std::string_view source = texts::drop_js;
  const auto install = Value::adopt(jsc_context_evaluate_with_source_uri(
      ctx.get(), source.data(), static_cast<gssize>(source.size()), "shell:drop.js", 1));
  if (install && jsc_value_is_function(install.get())) {
    Value::adopt(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, report.get(), G_TYPE_NONE));
  }
}

}  // namespace shell::webext

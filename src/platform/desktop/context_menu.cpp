// The engine's context menu is a browser's: Back, Forward, Stop and Reload (one right-click that
// throws away everything a page kept only in memory), items that open links and images in new
// browser windows or download them, and addresses of the private scheme that mean nothing outside
// the shell. What is left is what an application's menu has: editing (with Undo and Redo, which
// the engine leaves to the program), spelling, input methods, copying, and the inspector where it
// is on.

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gobject.h"
#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

bool loses_work_or_leaves(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return true;
    default: return false;
  }
}

// Whether `uri` is an address of the application's private scheme (its documents, and blobs
// they made), which no other program can open.
bool private_address(const gchar* uri, std::string_view origin) {
  if (!uri || origin.empty()) return false;
  const std::string_view address(uri);
  const std::string_view scheme = origin.substr(0, origin.find(':') + 1);  // "tessarin:"
  return address.starts_with(scheme) || (address.starts_with("blob:") && address.substr(5).starts_with(scheme));
}

bool copies_private_address(WebKitContextMenuAction action, WebKitHitTestResult* hit, std::string_view origin) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return private_address(webkit_hit_test_result_get_link_uri(hit), origin);
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return private_address(webkit_hit_test_result_get_image_uri(hit), origin);
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
      return private_address(webkit_hit_test_result_get_media_uri(hit), origin);
    default: return false;
  }
}

// "Copy Image" puts the image's address on the clipboard with the image (as text, a URI list and
// HTML); for an image of the private scheme only the image stays. The engine writes the clipboard
// after its menu has gone, so the image's address waits for the next change of the clipboard, and
// what it wrote is told by its text, which is exactly that address.
struct ImageCopy {
  std::string uri;  // of a private image whose menu offered to copy it; "" when none
};

ImageCopy& image_copy() {
  static ImageCopy copy;
  return copy;
}

void on_clipboard_image(GtkClipboard* clipboard, GdkPixbuf* image, gpointer) {
  if (image) gtk_clipboard_set_image(clipboard, image);
}

void on_clipboard_text(GtkClipboard* clipboard, const gchar* text, gpointer data) {
  const std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
  if (text && *uri == text) gtk_clipboard_request_image(clipboard, on_clipboard_image, nullptr);
}

void on_clipboard_change(GtkClipboard* clipboard, GdkEvent*, gpointer) {
  std::string uri = std::exchange(image_copy().uri, "");
  if (uri.empty()) return;
  gtk_clipboard_request_text(clipboard, on_clipboard_text, new std::string(std::move(uri)));
}

void expect_image_copy(const gchar* uri) {
  static const bool watching = [] {
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_clipboard_change),
                     nullptr);
    return true;
  }();
  (void)watching;
  image_copy().uri = uri;
}

// Separators only between groups that are still there.
void tidy_separators(WebKitContextMenu* menu) {
  bool previous_was_separator = true;  // a separator at the top goes
  WebKitContextMenuItem* last_separator = nullptr;
  std::vector<WebKitContextMenuItem*> extra;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && previous_was_separator) extra.push_back(item);
    if (separator) last_separator = item;
    previous_was_separator = separator;
  }
  if (previous_was_separator && last_separator &&
      std::find(extra.begin(), extra.end(), last_separator) == extra.end()) {
    extra.push_back(last_separator);  // and so does one at the bottom
  }
  for (WebKitContextMenuItem* item : extra) webkit_context_menu_remove(menu, item);
}

// Undo and Redo of the engine's editing commands, enabled once the engine says they can run.
struct EditingAction {
  const char* name;  // the action's and the engine's command's
  const char* label;
};

void on_editing_activate(GSimpleAction* action, GVariant*, gpointer view) {
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), g_action_get_name(G_ACTION(action)));
}

void on_can_execute(GObject* view, GAsyncResult* result, gpointer data) {
  const auto action = GRef<GSimpleAction>::adopt(G_SIMPLE_ACTION(data));
  const gboolean can = webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  g_simple_action_set_enabled(action.get(), can);
}

void prepend_undo_and_redo(WebKitWebView* view, WebKitContextMenu* menu) {
  const EditingAction actions[] = {{WEBKIT_EDITING_COMMAND_UNDO, tr("_Undo")},
                                   {WEBKIT_EDITING_COMMAND_REDO, tr("_Redo")}};
  webkit_context_menu_prepend(menu, webkit_context_menu_item_new_separator());
  for (auto it = std::rbegin(actions); it != std::rend(actions); ++it) {
    const auto action = GRef<GSimpleAction>::adopt(g_simple_action_new(it->name, nullptr));
    g_simple_action_set_enabled(action.get(), FALSE);
    g_signal_connect_object(action.get(), "activate", G_CALLBACK(on_editing_activate), view, GConnectFlags(0));
    webkit_web_view_can_execute_editing_command(view, it->name, nullptr, on_can_execute, g_object_ref(action.get()));
    webkit_context_menu_prepend(menu,
                                webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), it->label, nullptr));
  }
}

// The engine offers to learn or ignore a misspelled word only while it is selected, which a
// right-click on it does not do: the word is selected as its menu opens (as browsers do for a
// misspelled word), and the two items are the engine's own again, enabled, with the names people
// know them by.
void offer_learning_the_word(WebKitWebView* view, WebKitContextMenu* menu) {
  std::vector<std::pair<guint, WebKitContextMenuItem*>> found;  // where, and the engine's item
  guint position = 0;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next, ++position) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING || action == WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING) {
      found.emplace_back(position, item);
    }
  }
  if (found.empty()) return;
  webkit_web_view_execute_editing_command(view, "SelectWord");
  for (const auto& [at, item] : found) {
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    const char* label = action == WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING ? tr("Add to Dictionary") : tr("Ignore");
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(menu, webkit_context_menu_item_new_from_stock_action_with_label(action, label),
                               static_cast<gint>(at));
  }
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
  const auto* pages = static_cast<WindowTable*>(data);
  std::vector<WebKitContextMenuItem*> unwanted;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    // Items the engine's interface has no name for ("Copy Link with Highlight", an address of the
    // page with its text) go too.
    const bool unnamed = action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM && !webkit_context_menu_item_is_separator(item);
    if (loses_work_or_leaves(action) || unnamed || copies_private_address(action, hit, pages->command_origin)) {
      unwanted.push_back(item);
    }
    if (action == WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD &&
        private_address(webkit_hit_test_result_get_image_uri(hit), pages->command_origin)) {
      expect_image_copy(webkit_hit_test_result_get_image_uri(hit));
    }
  }
  for (WebKitContextMenuItem* item : unwanted) webkit_context_menu_remove(menu, item);
  if (webkit_hit_test_result_context_is_editable(hit)) {
    offer_learning_the_word(view, menu);
    prepend_undo_and_redo(view, menu);
  }
  tidy_separators(menu);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

}  // namespace

void connect_context_menu(WindowTable& pages, WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &pages);
}

}  // namespace shell::platform

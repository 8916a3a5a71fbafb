// Find in page: a bar of the shell's own over the page's top edge, on the engine's find
// controller. Matches are highlighted as the person types; the bar tells which match is selected of how
// many ("3 of 17"); Enter goes to the next match, Shift+Enter to the one before, Escape closes
// the bar and gives the page its focus back.

#include <string>
#include <utility>

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

constexpr guint kMaxMatches = 1000;
constexpr guint32 kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
constexpr const char* kFindBarKey = "shell-find-bar";

struct FindBar {
  WebKitWebView* view = nullptr;  // nothing once the bar let go of it
  WebKitFindController* controller = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
  guint total = 0;        // matches of the text searched for
  guint current = 0;      // which of them is selected, from 1
  bool stepping = false;  // the engine's answer to the next or previous match is due
  std::string searched;   // the text searched for last
};

FindBar* find_bar_of(WebKitWebView* view) {
  return static_cast<FindBar*>(g_object_get_data(G_OBJECT(view), kFindBarKey));
}

WebKitFindController* controller(const FindBar* find) { return find->controller; }

void show_count(FindBar* find) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(find->entry));
  if (!text || !*text) {
    gtk_label_set_text(GTK_LABEL(find->count), "");
  } else if (find->total == 0) {
    gtk_label_set_text(GTK_LABEL(find->count), tr("No matches"));
  } else {
    const GCharPtr shown(g_strdup_printf(tr("%u of %u"), find->current, find->total));
    gtk_label_set_text(GTK_LABEL(find->count), shown.get());
  }
}

void on_search_changed(GtkSearchEntry*, gpointer data) {
  auto* find = static_cast<FindBar*>(data);
  const char* text = gtk_entry_get_text(GTK_ENTRY(find->entry));
  find->total = find->current = 0;
  find->stepping = false;
  find->searched = text ? text : "";
  if (!text || !*text) {
    webkit_find_controller_search_finish(controller(find));
    show_count(find);
    return;
  }
  webkit_find_controller_search(controller(find), text, kOptions, kMaxMatches);
}

void on_found(WebKitFindController*, guint matches, gpointer data) {
  auto* find = static_cast<FindBar*>(data);
  // Going to the next or the previous match, the engine counts only the one it went to.
  if (std::exchange(find->stepping, false)) return show_count(find);
  find->total = matches;
  if (find->current == 0 || find->current > matches) find->current = 1;
  show_count(find);
}

void on_not_found(WebKitFindController*, gpointer data) {
  auto* find = static_cast<FindBar*>(data);
  find->total = find->current = 0;
  find->stepping = false;
  show_count(find);
}

void on_search_changed(GtkSearchEntry*, gpointer data);

void step(FindBar* find, bool forward) {
  // Enter right after typing, before the entry's short wait for more typing: search now.
  const char* text = gtk_entry_get_text(GTK_ENTRY(find->entry));
  if (find->searched != (text ? text : "")) {
    on_search_changed(nullptr, find);
    return;
  }
  if (find->total == 0) return;
  find->stepping = true;
  if (forward) {
    find->current = find->current % find->total + 1;
    webkit_find_controller_search_next(controller(find));
  } else {
    find->current = find->current <= 1 ? find->total : find->current - 1;
    webkit_find_controller_search_previous(controller(find));
  }
}

void on_next(GtkWidget*, gpointer data) { step(static_cast<FindBar*>(data), true); }
void on_previous(GtkWidget*, gpointer data) { step(static_cast<FindBar*>(data), false); }

gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  const guint state = event->state & gtk_accelerator_get_default_mod_mask();
  const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
  if (!enter || state != GDK_SHIFT_MASK) return FALSE;
  step(static_cast<FindBar*>(data), false);
  return TRUE;
}

void on_closed(GtkPopover*, gpointer data) {
  auto* find = static_cast<FindBar*>(data);
  webkit_find_controller_search_finish(controller(find));
  gtk_widget_grab_focus(GTK_WIDGET(find->view));
}

GtkWidget* icon_button(const char* icon, const char* tooltip, GCallback clicked, FindBar* find) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_widget_set_can_focus(button, FALSE);
  g_signal_connect(button, "clicked", clicked, find);
  return button;
}

}  // namespace

GtkWidget* with_find_bar(WebKitWebView* view) {
  auto* find = new FindBar{.view = view};
  g_object_set_data_full(G_OBJECT(view), kFindBarKey, find, [](gpointer p) { delete static_cast<FindBar*>(p); });

  find->entry = gtk_search_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(find->entry), 28);
  gtk_entry_set_placeholder_text(GTK_ENTRY(find->entry), tr("Find in page"));
  find->count = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(find->count), 12);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_add(GTK_CONTAINER(row), find->entry);
  gtk_container_add(GTK_CONTAINER(row),
                    icon_button("go-up-symbolic", tr("Previous match"), G_CALLBACK(on_previous), find));
  gtk_container_add(GTK_CONTAINER(row), icon_button("go-down-symbolic", tr("Next match"), G_CALLBACK(on_next), find));
  gtk_container_add(GTK_CONTAINER(row), find->count);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  gtk_widget_show_all(row);

  // A popover over the page's top edge rather than a bar in a box around the view: the view
  // stays the window's own child, which the engine needs to paint a page again after its web
  // process ended (in a box it kept the dead page's last frame).
  find->bar = gtk_popover_new(GTK_WIDGET(view));
  gtk_popover_set_modal(GTK_POPOVER(find->bar), FALSE);
  gtk_popover_set_position(GTK_POPOVER(find->bar), GTK_POS_BOTTOM);
  gtk_container_add(GTK_CONTAINER(find->bar), row);

  g_signal_connect(find->entry, "search-changed", G_CALLBACK(on_search_changed), find);
  g_signal_connect(find->entry, "activate", G_CALLBACK(on_next), find);
  g_signal_connect(find->entry, "next-match", G_CALLBACK(on_next), find);
  g_signal_connect(find->entry, "previous-match", G_CALLBACK(on_previous), find);
  g_signal_connect(find->entry, "key-press-event", G_CALLBACK(on_entry_key), find);
  g_signal_connect_swapped(find->entry, "stop-search", G_CALLBACK(gtk_popover_popdown), find->bar);
  g_signal_connect(find->bar, "closed", G_CALLBACK(on_closed), find);
  find->controller = webkit_web_view_get_find_controller(view);
  g_signal_connect(find->controller, "found-text", G_CALLBACK(on_found), find);
  g_signal_connect(find->controller, "failed-to-find-text", G_CALLBACK(on_not_found), find);
  return GTK_WIDGET(view);
}

void open_find_bar(WebKitWebView* view) {
  FindBar* find = find_bar_of(view);
  if (!find || !find->view) return;
  const GdkRectangle top{gtk_widget_get_allocated_width(GTK_WIDGET(view)) / 2, 0, 1, 1};
  gtk_popover_set_pointing_to(GTK_POPOVER(find->bar), &top);
  gtk_popover_popup(GTK_POPOVER(find->bar));
  // Once the key that asked for the bar is done with: the engine hands a key the page left alone
  // back to the window, and the focus moved within that would give the entry the key as well.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer view) -> gboolean {
        FindBar* find = find_bar_of(WEBKIT_WEB_VIEW(view));
        if (find && find->view) {
          gtk_widget_grab_focus(find->entry);
          gtk_editable_select_region(GTK_EDITABLE(find->entry), 0, -1);
        }
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
}

bool close_find_bar(WebKitWebView* view) {
  FindBar* find = find_bar_of(view);
  if (!find || !find->view || !gtk_widget_get_visible(find->bar)) return false;
  gtk_popover_popdown(GTK_POPOVER(find->bar));
  return true;
}

// The popover outlives the view otherwise: GTK hides it only as the view's last reference goes,
// and its "closed" would then reach a finalized view.
void let_go_of_find_bar(WebKitWebView* view) {
  FindBar* find = find_bar_of(view);
  if (!find || !find->view) return;
  g_signal_handlers_disconnect_by_data(find->controller, find);
  g_signal_handlers_disconnect_by_data(find->entry, find);
  g_signal_handlers_disconnect_by_data(find->bar, find);
  g_signal_handlers_disconnect_by_func(find->entry, reinterpret_cast<gpointer>(gtk_popover_popdown), find->bar);
  gtk_widget_destroy(find->bar);
  *find = FindBar{};
}

}  // namespace shell::platform

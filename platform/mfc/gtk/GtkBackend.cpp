/*
 * Shows the framework's dialogs and controls as GTK widgets and turns user input into messages.
 * Created builds an Item for a window and stores it under its handle; Changed applies a fresh
 * snapshot of the window's state to it; Destroyed takes it down. In the other direction, signal
 * handlers send or post messages, and the resulting state returns through Changed. Item::updating
 * keeps these two directions from feeding each other. Start must succeed first, a dialog must
 * exist before its controls, and changes from other threads are queued for the thread that owns
 * the widgets.
 */
#include "GtkBackend.h"

#include "GtkPoll.h"

#include "mfc/CString.h"
#include "mfc/winobject.h"
#include "win32/codepage.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace mfc::gtk {

// Widgets of one window. `outer` is what the dialog's layout holds (a scrolled window around lists);
// `inner` the widget that shows the state.
struct GtkBackend::Item {
    GtkBackend* backend = nullptr;
    HWND hwnd = nullptr;
    HWND dialog = nullptr; // the dialog of a control; itself for a dialog
    WindowKind kind = WindowKind::Other;
    // RefreshControl keeps this current for controls, and OnButtonClicked uses it to tell toggles
    // from push buttons.
    DWORD style = 0;
    GtkWidget* outer = nullptr;
    GtkWidget* inner = nullptr;
    // Holds a reference of its own besides the tree view's, released in Destroyed.
    GtkListStore* store = nullptr; // list box, list view
    GtkWidget* noRadio = nullptr;  // radio button: a hidden partner that is active while it is not
    int columns = 0;               // list view
    bool updating = false;         // the backend is changing the widget: its signals are not the user
    bool shown = false;            // dialog: mapped once
    // The combo box entries last put into the widget, in the framework's encoding. RefreshControl
    // rebuilds the list only when they differ from the new state.
    std::vector<std::string> items;
    // The same for list boxes and list views: the cell texts last put into `store`.
    std::vector<std::vector<std::string>> rows;
};

namespace {

// The store's columns are fixed when it is created, so a list view shows at most this many.
constexpr int kListViewColumns = 8;
constexpr DWORD kEditPassword = 0x20; // ES_PASSWORD

int PixelSize(int pointSize) {
    // Converts points (72 per inch) to pixels at 96 per inch; adding 36 rounds to the nearest. 10
    // points give (960 + 36) / 72 = 13 pixels. Zero or a negative size counts as 9 points, which
    // give 12.
    return ((pointSize > 0 ? pointSize : 9) * 96 + 36) / 72;
}

std::string Utf8(const std::string& ansi) {
    return win32::AnsiToUtf8(ansi);
}

// A label without the mnemonic marks ("&x" is x, "&&" is &).
std::string WithoutMnemonics(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The mark and the character after it are taken together, so the second '&' of a pair is
        // not seen as a new mark. A single '&' at the end is dropped.
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        else if (text[i] == '&')
            continue;
        out += text[i];
    }
    return out;
}

bool IsToggle(DWORD style) {
    // Button types are numbers and not flags, so the masked value is compared as a whole.
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return true;
    default:
        return false;
    }
}

bool IsRadio(DWORD style) {
    DWORD t = style & BS_TYPEMASK;
    return t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON;
}

const char kCss[] = R"(
.vm-dialog button { padding: 0 4px; min-height: 0; min-width: 0; }
.vm-dialog entry { padding: 0 3px; min-height: 0; }
.vm-dialog combobox button { padding: 0 2px; }
.vm-dialog checkbutton, .vm-dialog radiobutton { padding: 0; }
.vm-dialog check, .vm-dialog radio { min-width: 11px; min-height: 11px; margin: 0 4px 0 0; }
.vm-dialog progressbar trough, .vm-dialog progressbar progress { min-height: 0; }
.vm-dialog frame > border { border-radius: 0; }
)";

// The selected row of a list, or -1.
int SelectedRow(GtkTreeSelection* selection) {
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    int index = -1;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) {
        GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
        if (path) {
            // The indices belong to the path, so the row is read before the path is freed. The
            // lists are flat, so the first index is the row number.
            index = gtk_tree_path_get_indices(path)[0];
            gtk_tree_path_free(path);
        }
    }
    return index;
}

// ---- what a person does: the same actions the automation uses ----

void OnButtonClicked(GtkButton*, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    // gtk_toggle_button_set_active emits "clicked" as well. Without this test, showing a new state
    // from the framework would post another click.
    if (item->updating)
        return;
    if (IsToggle(item->style)) {
        // The framework decides the new check state; the widget shows the old one until it does.
        auto w = WindowObjectFromHandle(item->hwnd);
        item->updating = true;
        // The toolkit has already flipped the button when this handler runs, so the framework's
        // state is put back for now.
        const bool checked = w && w->Snapshot().check == BST_CHECKED;
        // A GTK radio button cannot be switched off directly; making its hidden partner active
        // does it.
        if (item->noRadio && !checked)
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item->noRadio), TRUE);
        else
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item->inner), checked);
        item->updating = false;
    }
    // Posted, so the click is handled after this signal handler has returned. The new check state
    // then reaches the widget through RefreshControl.
    PostMessageA(item->hwnd, kActionClick, 0, 0);
}

void OnEntryChanged(GtkEditable* editable, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    if (item->updating)
        return;
    gchar* text = gtk_editable_get_chars(editable, 0, -1);
    // The message carries a pointer to this string, which works because SendMessageA returns only
    // after the text has been handled.
    const std::string ansi = win32::Utf8ToAnsi(text ? text : "");
    g_free(text);
    // Sent, not posted: the text must be in the framework before a later click is handled.
    SendMessageA(item->hwnd, kActionSetText, 0, reinterpret_cast<LPARAM>(ansi.c_str()));
}

void OnTextBufferChanged(GtkTextBuffer* buffer, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    if (item->updating)
        return;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string utf8 = text ? text : "";
    g_free(text);
    // Lines end with CR LF in the framework's edit controls.
    std::string withCr;
    // Typed "a\nb" becomes "a\r\nb". RefreshControl removes the CR before it compares, so the text
    // coming back equals the buffer and is not set again.
    for (char c : utf8) {
        if (c == '\n')
            withCr += '\r';
        withCr += c;
    }
    const std::string ansi = win32::Utf8ToAnsi(withCr);
    SendMessageA(item->hwnd, kActionSetText, 0, reinterpret_cast<LPARAM>(ansi.c_str()));
}

void OnComboChanged(GtkComboBox* combo, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    if (item->updating)
        return;
    const int index = gtk_combo_box_get_active(combo);
    // -1 means that no entry is active, which is not reported as a choice.
    if (index >= 0)
        PostMessageA(item->hwnd, kActionSelect, static_cast<WPARAM>(index), 0);
}

void OnTreeSelectionChanged(GtkTreeSelection* selection, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    if (item->updating)
        return;
    const int index = SelectedRow(selection);
    if (index >= 0)
        PostMessageA(item->hwnd, kActionSelect, static_cast<WPARAM>(index), 0);
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    PostMessageA(item->hwnd, kActionClose, 0, 0);
    // TRUE also stops the toolkit's default handler, which would destroy the widget while its Item
    // still points to it.
    return TRUE; // the framework destroys the window when its dialog ends
}

gboolean OnKeyPress(GtkWidget* window, GdkEventKey* event, gpointer data) {
    auto* item = static_cast<GtkBackend::Item*>(data);
    // Keys with Ctrl or Alt are left to the toolkit; FALSE lets the event go on to it.
    if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))
        return FALSE;
    WPARAM key = 0;
    if (event->keyval == GDK_KEY_Escape) {
        key = VK_ESCAPE;
    } else if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
        // Return on a focused push button presses that button (the toolkit does it); anywhere else it
        // is the dialog's default button, as in the framework's keyboard handling.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        // Check and radio buttons are GtkButtons too, hence the second test: Return on one of them
        // goes to the default button.
        if (focus && GTK_IS_BUTTON(focus) && !GTK_IS_TOGGLE_BUTTON(focus))
            return FALSE;
        key = VK_RETURN;
    }
    if (!key)
        return FALSE;
    // Goes to the dialog, not to the focused control. Returning TRUE then keeps the toolkit from
    // acting on the same key.
    PostMessageA(item->hwnd, WM_KEYDOWN, key, 0);
    return TRUE;
}

} // namespace

std::string FontFamilies(const std::string& faceNameUtf8) {
    bool cjk = false;
    // A byte of 0x80 or more means a name outside ASCII, which is taken as a Japanese font. The
    // words below catch such fonts under their Latin names: "MS Gothic" puts the CJK family first,
    // "Arial" puts Sans first.
    for (unsigned char c : faceNameUtf8)
        cjk = cjk || c >= 0x80;
    for (const char* word : {"Gothic", "Mincho", "Meiryo", "Yu "}) {
        if (faceNameUtf8.find(word) != std::string::npos)
            cjk = true;
    }
    return cjk ? "Noto Sans CJK JP, IPAPGothic, Sans" : "Sans, Noto Sans CJK JP";
}

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
    // The process is ending: the toolkit's objects go with it.
}

bool GtkBackend::Start() {
    // Returns false when there is no display, where gtk_init would end the process. This has to
    // come before the other toolkit calls.
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    // Lets the main loop's poll end on input in the message queue too, which the blocking pass in
    // WaitForInput depends on.
    if (!InstallQueuePoll())
        return false;
    m_css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(m_css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // A font map apart from the one the widgets use. Measuring goes through m_measure under
    // m_measureLock, so it does not need the toolkit's thread.
    m_fontMap = pango_cairo_font_map_new();
    m_measure = m_fontMap ? pango_font_map_create_context(m_fontMap) : nullptr;
    return m_measure != nullptr;
}

bool GtkBackend::OnGuiThread() const {
    // Created records the thread id. Created, Changed and Destroyed test it before they touch
    // widgets.
    return GetCurrentThreadId() == m_guiThread;
}

// The caller frees the result. Measuring uses the same families and pixel size as the style sheet
// that Created gives a dialog, so measured and drawn text agree.
PangoFontDescription* GtkBackend::FontFor(const std::string& faceName, int pointSize) const {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, FontFamilies(Utf8(faceName)).c_str());
    // An absolute size does not depend on the screen's resolution. It is given in Pango units: 9
    // points are 12 pixels, or 12 * 1024.
    pango_font_description_set_absolute_size(font, PixelSize(pointSize) * PANGO_SCALE);
    return font;
}

SIZE GtkBackend::DialogBaseUnits(const std::string& faceName, int pointSize) {
    std::lock_guard<std::mutex> guard(m_measureLock);
    PangoFontDescription* font = FontFor(faceName, pointSize);
    PangoLayout* layout = pango_layout_new(m_measure);
    pango_layout_set_font_description(layout, font);
    // The average character width as the dialog manager computes it: the 52 letters, halved.
    pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    PangoFontMetrics* metrics = pango_context_get_metrics(m_measure, font, nullptr);
    const int lineHeight =
        PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
    pango_font_metrics_unref(metrics);
    g_object_unref(layout);
    pango_font_description_free(font);
    // Dividing by 26 and then halving with + 1 rounds the average: a width of 338 gives 13, then
    // 7. Both results are at least 1.
    return SIZE{std::max(1, (width / 26 + 1) / 2), std::max(1, lineHeight)};
}

SIZE GtkBackend::TextExtent(const std::string& faceName, int pointSize, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_measureLock);
    PangoFontDescription* font = FontFor(faceName, pointSize);
    PangoLayout* layout = pango_layout_new(m_measure);
    pango_layout_set_font_description(layout, font);
    const std::string utf8 = Utf8(text);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    pango_font_description_free(font);
    // Even an empty layout has the height of a line, which is kept; only the width is forced to 0.
    if (text.empty())
        width = 0;
    return SIZE{width, height};
}

void GtkBackend::WaitForInput(DWORD milliseconds) {
    // Other threads wait on their message queue and must not run the toolkit's main loop.
    if (!OnGuiThread()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT);
        return;
    }
    // With no time to wait, the events that are ready are handled and nothing blocks.
    if (milliseconds == 0) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return;
    }
    guint timer = 0;
    // Tells whether the timer has removed itself. The timer writes to this local variable, so it
    // must be gone before the function returns.
    bool fired = false;
    if (milliseconds != INFINITE) {
        // Its purpose is to end the blocking pass below when no input comes in time.
        timer = g_timeout_add(
            milliseconds,
            [](gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
    }
    // One blocking pass (the poll also ends on queue input), then whatever else is ready.
    g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    // A timer that has fired is already removed, and GLib complains about removing an unknown
    // source.
    if (timer && !fired)
        g_source_remove(timer);
}

void GtkBackend::Created(WindowObject& window) {
    DWORD unclaimed = 0;
    // The first thread to create a window becomes the toolkit's thread. Later calls find the value
    // set and leave it alone, so windows made on other threads get no widgets.
    m_guiThread.compare_exchange_strong(unclaimed, GetCurrentThreadId());
    if (!OnGuiThread())
        return;
    const WindowState s = window.Snapshot();
    if (s.kind != WindowKind::Dialog) {
        CreateControl(s);
        return;
    }
    auto item = std::make_unique<Item>();
    item->backend = this;
    item->hwnd = s.hwnd;
    item->dialog = s.hwnd;
    item->kind = s.kind;
    item->style = s.style;
    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(top), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(GTK_WINDOW(top), FALSE);
    gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(top), "vm-dialog");
    // The template's font for the window and, by inheritance, its controls.
    GtkCssProvider* font = gtk_css_provider_new();
    const std::string css = "window { font-family: " + FontFamilies(Utf8(s.faceName)) +
                            "; font-size: " + std::to_string(PixelSize(s.pointSize)) + "px; }";
    gtk_css_provider_load_from_data(font, css.c_str(), -1, nullptr);
    // A provider added to one style context applies to that widget alone, so dialogs can have
    // different fonts. The priority is one above the common style sheet.
    gtk_style_context_add_provider(gtk_widget_get_style_context(top), GTK_STYLE_PROVIDER(font),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_unref(font);
    GtkWidget* layout = gtk_fixed_new();
    // The size is requested for the layout and not for the window. The window cannot be resized by
    // the user, so it takes its size from this content.
    gtk_widget_set_size_request(layout, s.pixelRect.right - s.pixelRect.left,
                                s.pixelRect.bottom - s.pixelRect.top);
    gtk_container_add(GTK_CONTAINER(top), layout);
    gtk_widget_show(layout);
    item->outer = top;
    item->inner = layout;
    // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into m_items,
    // and Destroyed disconnects them before the Item is freed.
    g_signal_connect(top, "delete-event", G_CALLBACK(OnDeleteEvent), item.get());
    g_signal_connect(top, "key-press-event", G_CALLBACK(OnKeyPress), item.get());
    if (s.parent) {
        auto owner = m_items.find(s.parent);
        // An owner without a dialog widget in m_items is ignored, and the window then stands
        // alone.
        if (owner != m_items.end() && owner->second->kind == WindowKind::Dialog)
            gtk_window_set_transient_for(GTK_WINDOW(top), GTK_WINDOW(owner->second->outer));
    }
    Item* raw = item.get();
    m_items[s.hwnd] = std::move(item);
    // Title, enabled state and visibility are set by the refresh, so creation and later changes
    // share one path.
    RefreshDialog(*raw, s);
}

void GtkBackend::CreateControl(const WindowState& s) {
    auto parent = m_items.find(s.parent);
    // Only direct children of a known dialog get widgets, so the dialog has to be created first.
    if (parent == m_items.end() || parent->second->kind != WindowKind::Dialog)
        return;
    auto item = std::make_unique<Item>();
    Item* it = item.get();
    it->backend = this;
    it->hwnd = s.hwnd;
    it->dialog = s.parent;
    it->kind = s.kind;
    it->style = s.style;
    const std::string text = WithoutMnemonics(Utf8(s.text));
    switch (s.kind) {
    case WindowKind::Button: {
        const DWORD type = s.style & BS_TYPEMASK;
        // A group box is a plain frame and gets no click handler.
        if (type == BS_GROUPBOX) {
            it->inner = gtk_frame_new(text.c_str());
        } else {
            if (IsRadio(s.style)) {
                // The framework groups its radio buttons itself; in the toolkit each one pairs with a
                // hidden partner, so that it can show "not checked" (a lone radio button cannot).
                it->noRadio = gtk_radio_button_new(nullptr);
                // The partner is never placed in a container, so its floating reference is taken
                // over here; Destroyed gives it up.
                g_object_ref_sink(it->noRadio);
                // Joins the partner's group. The partner was first and is active, so the visible
                // button starts unchecked.
                it->inner =
                    gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(it->noRadio), text.c_str());
            } else {
                it->inner = IsToggle(s.style) ? gtk_check_button_new_with_label(text.c_str())
                                              : gtk_button_new_with_label(text.c_str());
            }
            g_signal_connect(it->inner, "clicked", G_CALLBACK(OnButtonClicked), it);
            if (type == BS_DEFPUSHBUTTON) {
                // GTK accepts a widget as the window's default only if it can be one, so this
                // comes first.
                gtk_widget_set_can_default(it->inner, TRUE);
                gtk_window_set_default(GTK_WINDOW(parent->second->outer), it->inner);
            }
        }
        it->outer = it->inner;
        break;
    }
    case WindowKind::Static: {
        // Created without text; the refresh at the end fills it in.
        it->inner = gtk_label_new(nullptr);
        GtkLabel* label = GTK_LABEL(it->inner);
        const DWORD type = s.style & 0x1Fu;
        gtk_label_set_xalign(label, type == SS_CENTER ? 0.5f : type == SS_RIGHT ? 1.0f : 0.0f);
        gtk_label_set_yalign(label, 0.0f);
        gtk_label_set_line_wrap(label, TRUE);
        gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
        // The alignment above places the whole text block, while this one aligns the lines inside
        // it. Wrapped text needs both.
        gtk_label_set_justify(label, type == SS_CENTER  ? GTK_JUSTIFY_CENTER
                                     : type == SS_RIGHT ? GTK_JUSTIFY_RIGHT
                                                        : GTK_JUSTIFY_LEFT);
        it->outer = it->inner;
        break;
    }
    case WindowKind::Edit:
        if (s.style & ES_MULTILINE) {
            it->inner = gtk_text_view_new();
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(it->inner), GTK_WRAP_WORD_CHAR);
            // The signal comes from the buffer and not from the view, so Destroyed has to
            // disconnect it separately.
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(it->inner)), "changed",
                             G_CALLBACK(OnTextBufferChanged), it);
            it->outer = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(it->outer), GTK_SHADOW_IN);
            gtk_container_add(GTK_CONTAINER(it->outer), it->inner);
            gtk_widget_show(it->inner);
        } else {
            it->inner = gtk_entry_new();
            // A size request is only a minimum, so the entry's wider default must be lowered for a
            // narrow template size to hold.
            gtk_entry_set_width_chars(GTK_ENTRY(it->inner), 1);
            gtk_entry_set_visibility(GTK_ENTRY(it->inner), (s.style & kEditPassword) == 0);
            g_signal_connect(it->inner, "changed", G_CALLBACK(OnEntryChanged), it);
            it->outer = it->inner;
        }
        break;
    case WindowKind::ComboBox:
        it->inner = gtk_combo_box_text_new();
        g_signal_connect(it->inner, "changed", G_CALLBACK(OnComboChanged), it);
        it->outer = it->inner;
        break;
    case WindowKind::ListBox:
    case WindowKind::ListView: {
        it->columns = s.kind == WindowKind::ListView ? kListViewColumns : 1;
        std::vector<GType> types(static_cast<size_t>(it->columns), G_TYPE_STRING);
        it->store = gtk_list_store_newv(it->columns, types.data());
        it->inner = gtk_tree_view_new_with_model(GTK_TREE_MODEL(it->store));
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(it->inner), FALSE);
        for (int c = 0; c < it->columns; ++c) {
            GtkCellRenderer* cell = gtk_cell_renderer_text_new();
            g_object_set(cell, "ypad", 0, nullptr);
            GtkTreeViewColumn* column =
                gtk_tree_view_column_new_with_attributes("", cell, "text", c, nullptr);
            // Starts with the first column alone; RefreshControl shows more once they hold text.
            gtk_tree_view_column_set_visible(column, c == 0);
            gtk_tree_view_append_column(GTK_TREE_VIEW(it->inner), column);
        }
        g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(it->inner)), "changed",
                         G_CALLBACK(OnTreeSelectionChanged), it);
        it->outer = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(it->outer), GTK_SHADOW_IN);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(it->outer), GTK_POLICY_AUTOMATIC,
                                       GTK_POLICY_AUTOMATIC);
        gtk_container_add(GTK_CONTAINER(it->outer), it->inner);
        gtk_widget_show(it->inner);
        break;
    }
    case WindowKind::Progress:
        it->inner = gtk_progress_bar_new();
        it->outer = it->inner;
        break;
    default:
        // The Item is dropped without entering m_items, so later calls for this window find
        // nothing and return.
        return; // a class the backend does not draw
    }
    // An empty or inverted rectangle still requests 1 pixel; -1 would ask for the widget's natural
    // size.
    const int width = std::max<LONG>(1, s.pixelRect.right - s.pixelRect.left);
    const int height = std::max<LONG>(1, s.pixelRect.bottom - s.pixelRect.top);
    // A drop-down combo box's template height includes its open list: it gets its own height.
    gtk_widget_set_size_request(it->outer, width, s.kind == WindowKind::ComboBox ? -1 : height);
    // The rectangle is used as it is, so its left and top must be relative to the dialog's layout.
    gtk_fixed_put(GTK_FIXED(parent->second->inner), it->outer, s.pixelRect.left, s.pixelRect.top);
    m_items[s.hwnd] = std::move(item);
    RefreshControl(*it, s);
}

void GtkBackend::Changed(WindowObject& window) {
    const HWND hwnd = window.Handle();
    if (!OnGuiThread()) {
        // Shown later on the toolkit's thread (the idle source also wakes its loop).
        g_idle_add(&GtkBackend::RefreshLater, new std::pair<GtkBackend*, HWND>(this, hwnd));
        return;
    }
    Refresh(hwnd);
}

gboolean GtkBackend::RefreshLater(gpointer data) {
    // The request holds the handle and not the Item, since the window may be gone by now; Refresh
    // then finds no entry. Each request is used once and freed here.
    auto* request = static_cast<std::pair<GtkBackend*, HWND>*>(data);
    request->first->Refresh(request->second);
    delete request;
    return G_SOURCE_REMOVE;
}

void GtkBackend::Refresh(HWND hwnd) {
    auto found = m_items.find(hwnd);
    if (found == m_items.end())
        return;
    auto w = WindowObjectFromHandle(hwnd);
    if (!w)
        return;
    // Taken when the refresh runs, so a delayed one shows the current state and not that of the
    // change which queued it.
    const WindowState s = w->Snapshot();
    if (found->second->kind == WindowKind::Dialog)
        RefreshDialog(*found->second, s);
    else
        RefreshControl(*found->second, s);
}

void GtkBackend::RefreshDialog(Item& item, const WindowState& s) {
    GtkWindow* top = GTK_WINDOW(item.outer);
    const std::string title = Utf8(s.text);
    // The null test must come first: a new window has no title, and a std::string cannot be
    // compared with a null pointer.
    if (!gtk_window_get_title(top) || title != gtk_window_get_title(top))
        gtk_window_set_title(top, title.c_str());
    gtk_widget_set_sensitive(item.inner, s.enabled);
    // Acts only when visibility changes, so refreshing a dialog that is already open does not
    // bring it to the front again.
    if (s.visible && !gtk_widget_get_visible(item.outer)) {
        gtk_window_set_modal(top, TRUE);
        gtk_widget_show(item.outer);
        // Focus is chosen on the first showing only. The controls must exist by then, since the
        // search goes through their Items.
        if (!item.shown) {
            item.shown = true;
            // The first enabled default push button takes the keyboard, as the dialog manager does.
            for (HWND child : s.children) {
                auto c = m_items.find(child);
                if (c != m_items.end() && c->second->kind == WindowKind::Button &&
                    (c->second->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON &&
                    gtk_widget_is_sensitive(c->second->inner)) {
                    gtk_widget_grab_focus(c->second->inner);
                    break;
                }
            }
        }
        gtk_window_present(top);
    } else if (!s.visible && gtk_widget_get_visible(item.outer)) {
        gtk_widget_hide(item.outer);
    }
}

void GtkBackend::RefreshControl(Item& item, const WindowState& s) {
    // Stays set until the last line, so the branches must leave the switch with break. A return in
    // between would make the control ignore the user from then on.
    item.updating = true;
    item.style = s.style;
    gtk_widget_set_visible(item.outer, s.visible);
    gtk_widget_set_sensitive(item.outer, s.enabled);
    const std::string text = Utf8(s.text);
    switch (item.kind) {
    case WindowKind::Button:
        if (GTK_IS_FRAME(item.inner)) {
            gtk_frame_set_label(GTK_FRAME(item.inner), WithoutMnemonics(text).c_str());
        } else {
            gtk_button_set_label(GTK_BUTTON(item.inner), WithoutMnemonics(text).c_str());
            if (GTK_IS_TOGGLE_BUTTON(item.inner)) {
                GtkToggleButton* toggle = GTK_TOGGLE_BUTTON(item.inner);
                // This changes only how the button is drawn. A box in the third state is shown as
                // inconsistent and is also made inactive below.
                gtk_toggle_button_set_inconsistent(toggle, s.check == BST_INDETERMINATE);
                if (gtk_toggle_button_get_active(toggle) != (s.check == BST_CHECKED)) {
                    // As in OnButtonClicked, a radio button is unchecked by activating its
                    // partner.
                    if (item.noRadio && s.check != BST_CHECKED)
                        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(item.noRadio), TRUE);
                    else
                        gtk_toggle_button_set_active(toggle, s.check == BST_CHECKED);
                }
            }
        }
        break;
    case WindowKind::Static: {
        const std::string shown = (s.style & SS_NOPREFIX) ? text : WithoutMnemonics(text);
        if (shown != gtk_label_get_text(GTK_LABEL(item.inner)))
            gtk_label_set_text(GTK_LABEL(item.inner), shown.c_str());
        break;
    }
    case WindowKind::Edit:
        if (GTK_IS_ENTRY(item.inner)) {
            // Setting the text would move the caret. Typing returns here with the text the entry
            // already shows, so equal text must be left alone.
            if (text != gtk_entry_get_text(GTK_ENTRY(item.inner)))
                gtk_entry_set_text(GTK_ENTRY(item.inner), text.c_str());
            gtk_editable_set_editable(GTK_EDITABLE(item.inner), (s.style & ES_READONLY) == 0);
        } else {
            std::string plain;
            for (char c : text) {
                if (c != '\r')
                    plain += c;
            }
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(item.inner));
            GtkTextIter start, end;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            gchar* current = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
            if (plain != (current ? current : ""))
                gtk_text_buffer_set_text(buffer, plain.c_str(), -1);
            g_free(current);
            gtk_text_view_set_editable(GTK_TEXT_VIEW(item.inner), (s.style & ES_READONLY) == 0);
        }
        break;
    case WindowKind::ComboBox: {
        GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(item.inner);
        if (s.items != item.items) {
            gtk_combo_box_text_remove_all(combo);
            for (const std::string& entry : s.items)
                gtk_combo_box_text_append_text(combo, Utf8(entry).c_str());
            item.items = s.items;
        }
        // Done after the entries, because refilling them clears the active one. A selection of -1
        // shows none.
        if (gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) != s.selection)
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo), s.selection);
        break;
    }
    case WindowKind::ListBox:
    case WindowKind::ListView: {
        // List view rows: the first column is in the state, the others are read through the control.
        std::vector<std::vector<std::string>> rows;
        // The number of columns to show, counted up to the last one with text. Text in sub-items 1
        // and 3 gives 4, so the empty column 2 is shown as well.
        int used = 1;
        for (size_t r = 0; r < s.items.size(); ++r) {
            std::vector<std::string> row{s.items[r]};
            for (int c = 1; item.kind == WindowKind::ListView && c < item.columns; ++c) {
                char buffer[512];
                LVITEMA sub{};
                sub.iSubItem = c;
                sub.pszText = buffer;
                sub.cchTextMax = sizeof buffer;
                // Gives an empty cell if the control writes nothing. Texts are limited by this
                // buffer to 511 bytes and the terminator.
                buffer[0] = '\0';
                SendMessageA(item.hwnd, LVM_GETITEMTEXTA, r, reinterpret_cast<LPARAM>(&sub));
                row.emplace_back(buffer);
                if (buffer[0])
                    used = std::max(used, c + 1);
            }
            rows.push_back(std::move(row));
        }
        // Rebuilding loses the selection, so it is done only when a cell has changed. The
        // selection is compared afterwards and restored if needed.
        if (rows != item.rows) {
            gtk_list_store_clear(item.store);
            for (const auto& row : rows) {
                GtkTreeIter iter;
                gtk_list_store_append(item.store, &iter);
                for (size_t c = 0; c < row.size(); ++c)
                    gtk_list_store_set(item.store, &iter, static_cast<int>(c), Utf8(row[c]).c_str(), -1);
            }
            item.rows = std::move(rows);
            for (int c = 0; c < item.columns; ++c)
                gtk_tree_view_column_set_visible(gtk_tree_view_get_column(GTK_TREE_VIEW(item.inner), c),
                                                 c < used);
        }
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(item.inner));
        const int current = SelectedRow(selection);
        if (current != s.selection) {
            if (s.selection < 0) {
                gtk_tree_selection_unselect_all(selection);
            } else {
                GtkTreePath* path = gtk_tree_path_new_from_indices(s.selection, -1);
                gtk_tree_selection_select_path(selection, path);
                gtk_tree_path_free(path);
            }
        }
        break;
    }
    case WindowKind::Progress: {
        const int span = s.rangeHigh - s.rangeLow;
        // An empty range shows an empty bar and avoids a division by zero. With a range of 0 to
        // 200, position 50 gives 0.25; the clamp handles positions outside the range.
        const double fraction = span == 0 ? 0.0 : static_cast<double>(s.position - s.rangeLow) / span;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(item.inner), std::clamp(fraction, 0.0, 1.0));
        break;
    }
    default:
        break;
    }
    item.updating = false;
}

// Takes a window down in a fixed order: signals, widgets, extra references, then the Item.
// Controls must be destroyed before their dialog, because destroying its widget takes theirs along
// while their Items would keep the pointers.
void GtkBackend::Destroyed(WindowObject& window) {
    if (!OnGuiThread())
        return;
    auto found = m_items.find(window.Handle());
    if (found == m_items.end())
        return;
    Item& item = *found->second;
    // Destroying widgets can still emit signals, and the handlers hold a pointer to this Item. The
    // flag and the disconnects below keep them quiet.
    item.updating = true;
    if (item.inner)
        g_signal_handlers_disconnect_by_data(item.inner, &item);
    if (item.kind == WindowKind::Edit && GTK_IS_TEXT_VIEW(item.inner))
        g_signal_handlers_disconnect_by_data(gtk_text_view_get_buffer(GTK_TEXT_VIEW(item.inner)), &item);
    // The selection is an object of its own, so disconnecting from the tree view does not cover
    // it.
    if (item.kind == WindowKind::ListBox || item.kind == WindowKind::ListView)
        g_signal_handlers_disconnect_by_data(gtk_tree_view_get_selection(GTK_TREE_VIEW(item.inner)), &item);
    g_signal_handlers_disconnect_by_data(item.outer, &item);
    // Read now, because `item` is gone after the erase below.
    const bool topLevel = item.kind == WindowKind::Dialog;
    gtk_widget_destroy(item.outer);
    if (item.store)
        g_object_unref(item.store);
    if (item.noRadio) {
        // The partner has no parent that would destroy it along with the dialog.
        gtk_widget_destroy(item.noRadio);
        g_object_unref(item.noRadio);
    }
    m_items.erase(found);
    // A closed dialog leaves the screen now, even when no modal loop runs after it.
    if (topLevel)
        gdk_display_flush(gdk_display_get_default());
}

} // namespace mfc::gtk

// The module's entry point (looked up by the framework): a started backend, or null.
extern "C" __attribute__((visibility("default"))) mfc::Backend* VmMfcCreateGtkBackend() {
    // Exceptions must not leave a C entry point, so they end as null, as a failed start does.
    try {
        auto backend = std::make_unique<mfc::gtk::GtkBackend>();
        if (!backend->Start())
            return nullptr;
        // Ownership passes to the caller.
        return backend.release();
    } catch (...) {
        return nullptr;
    }
}

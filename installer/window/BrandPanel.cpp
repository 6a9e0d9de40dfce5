/*
 * Paints the panel's background: the layout's draw handler fills its whole allocation with the set
 * colour, or with the toplevel window's themed background when none is set.
 */
#include "BrandPanel.h"

BrandPanel::BrandPanel() : layout(gtk_layout_new(nullptr, nullptr)) {
    // Runs before the children are drawn: the fill is their background.
    g_signal_connect(layout, "draw", G_CALLBACK(onDraw), this);
}

gboolean BrandPanel::onDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    const auto* panel = static_cast<BrandPanel*>(self);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (panel->bgColor) {
        gdk_cairo_set_source_rgba(cr, &*panel->bgColor);
        cairo_rectangle(cr, 0, 0, width, height);
        cairo_fill(cr);
    } else {
        GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
        gtk_render_background(gtk_widget_get_style_context(toplevel), cr, 0, 0, width, height);
    }
    // Returning FALSE lets the layout's default drawing run next, so the children appear over the
    // fill.
    return FALSE;
}

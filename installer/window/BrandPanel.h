#pragma once

#include <gtk/gtk.h>

#include <optional>

// The coloured panel on the left of the window; its children sit at fixed places on top.
class BrandPanel {
public:
    BrandPanel();
    GtkWidget* widget() const { return layout; }

    // Unset: the window background of the theme.
    std::optional<GdkRGBA> bgColor;

private:
    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    GtkWidget* layout;
};

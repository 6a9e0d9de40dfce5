#pragma once

// What the surface code asks of the surface mapping, which sits above it: the
// mapping implements this, and the service hands it down.
class SurfaceMapping {
public:
    virtual ~SurfaceMapping() = default;
    // Resends the surface on this input port completely.
    virtual void reinitSurface(int port) = 0;
    // Rebuilds the assignment of strips after settings or connections changed.
    virtual void refresh() = 0;
};

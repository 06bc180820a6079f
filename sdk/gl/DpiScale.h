#pragma once

namespace Talvoren::GL {

/// How many device pixels a pixel of the views' drawing (line widths, text
/// sizes) takes: 1 unless the application sets it for a high-density screen.
double dpiScale();
/// Values that are not positive and finite are refused (the scale stays).
void setDpiScale(double scale);

}    // namespace Talvoren::GL

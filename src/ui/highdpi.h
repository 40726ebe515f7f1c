#pragma once

// How the window follows the screen's scaling: set before the application object exists.
namespace HighDpi {

// Qt's high-DPI scaling on, and pictures with a device pixel ratio, so that the window, its
// text and its pictures grow together and stay sharp. On Windows the display's scaling is
// taken as it is (125 % and 150 % stay 1.25 and 1.5 instead of rounding to 1 and 2), per
// monitor. Elsewhere Qt's own rounding to whole factors stays: on X11 without a configured
// resolution Qt 5 takes the monitor's physical one, and a factor of 1.04 would only resample
// the window. QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS and QT_SCALE_FACTOR_ROUNDING_POLICY
// override all of this as usual.
void enable();

} // namespace HighDpi

#pragma once
// The application-wide marker and graph colours every marker, trace and analysis picture uses.
// Loaded from "markerColor", "graphColor1" and "graphColor2" at start and replaced when the
// preferences are applied. Main thread only.

#include <QColor>

namespace ApplicationColors {

QColor marker();
QColor graph1();
QColor graph2();
// The platform's secondary label colour (grids, centre lines).
QColor secondaryLabel();

// Reads the three keys; an absent or unreadable value gives the default (green, blue, red).
void load();
void set(const QColor &marker, const QColor &graph1, const QColor &graph2);

} // namespace ApplicationColors

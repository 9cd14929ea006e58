#pragma once
class QApplication;

// A dark, low-glare palette and style for night use.
void applyNightStyle(QApplication &application);

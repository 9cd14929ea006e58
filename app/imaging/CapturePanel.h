#pragma once
// The capture panel's widgets: builds every control the controller drives (each named after its
// outlet) and connects the user's actions to the controller.
#include <QWidget>

class VLAgentController;

class CapturePanel : public QWidget {
  Q_OBJECT
public:
  explicit CapturePanel(VLAgentController *controller, QWidget *parent = nullptr);
};

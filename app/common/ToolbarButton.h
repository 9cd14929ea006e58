#pragma once
#include <QToolButton>

// An on/off toolbar button. When it is on and its tag is 1 its image and title are drawn in the
// accent colour; otherwise in the control-text colour from a monochrome template image.
class ToolbarButton : public QToolButton {
  Q_OBJECT
public:
  ToolbarButton(const QString &imageName, const QString &title, int tag = 1, QWidget *parent = nullptr);
  void setImageName(const QString &name);
  QString imageName() const { return _imageName; }
  int tag() const { return _tag; }
  void setTag(int tag);
  // The colour the button is drawn in right now.
  QColor drawingColour() const;

protected:
  void changeEvent(QEvent *event) override;

private:
  QString _imageName;
  int _tag;
  void refresh();
};

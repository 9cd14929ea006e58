#pragma once
#include <QLineEdit>

#include <functional>

// An editable text field with three optional callbacks: after each edit, and when it gains or
// loses the keyboard focus.
class Field : public QLineEdit {
  Q_OBJECT
public:
  explicit Field(QWidget *parent = nullptr);
  std::function<void(Field *)> onChange;
  std::function<void(Field *)> onBecomeFirstResponder;
  std::function<void(Field *)> onResignFirstResponder;

protected:
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
};

/*
 * Builds and runs a modal form of labelled edit fields with Save and Cancel, using fixed pixel
 * geometry. ask sizes the dialog from the label count, addFields stacks one label and field per
 * row, and addButtons anchors the buttons to the bottom edge. A file-level flag, set only while a
 * PromptMark lives, makes later prompts refuse.
 */
#include "winui/prompt.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "winui/palette.h"
#include "winui/qt_text.h"

namespace velmor::winui {
namespace {

constexpr std::string_view kSaveText = "Сохранить";
constexpr std::string_view kCancelText = "Отмена";
constexpr int kFieldWidth = 410;

// Set for exactly as long as a PromptMark lives; read by promptOpen and by ask.
bool open = false;

std::vector<QLineEdit*> addFields(QDialog& dialog, const std::vector<std::string>& labels,
                                  const std::vector<std::string>& initial,
                                  const std::vector<bool>& secret, const Translate& tr) {
  std::vector<QLineEdit*> fields;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Each row is kPromptRowHeight tall: row 1 starts at 85, with its label at 85 and its field at
    // 109.
    const int top = 20 + kPromptRowHeight * static_cast<int>(i);
    auto* label = new QLabel(qt(tr(labels[i])), &dialog);
    label->setGeometry(20, top, kFieldWidth, 23);
    auto* field = new QLineEdit(&dialog);
    // Names run field100, field101 and so on in label order.
    field->setObjectName(QString("field%1").arg(100 + i));
    field->setGeometry(20, top + 24, kFieldWidth, 28);
    field->setMaxLength(kPromptFieldLimit);
    // Missing initial or secret entries leave the field empty and plain.
    if (i < initial.size()) field->setText(QString::fromStdString(initial[i]));
    if (i < secret.size() && secret[i]) field->setEchoMode(QLineEdit::Password);
    label->setBuddy(field);
    fields.push_back(field);
  }
  return fields;
}

void addButtons(QDialog& dialog, int height, const Translate& tr) {
  auto* save = new QPushButton(qt(tr(kSaveText)), &dialog);
  save->setObjectName("save");
  // Both buttons sit 90 pixels above the bottom, so they follow the height computed from the row
  // count.
  save->setGeometry(220, height - 90, 105, 32);
  save->setDefault(true);
  QObject::connect(save, &QPushButton::clicked, &dialog, &QDialog::accept);
  auto* cancel = new QPushButton(qt(tr(kCancelText)), &dialog);
  cancel->setObjectName("cancel");
  cancel->setGeometry(335, height - 90, 100, 32);
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
}

}  // namespace

bool promptOpen() { return open; }

PromptMark::PromptMark() { open = true; }
PromptMark::~PromptMark() { open = false; }

PromptAnswer ask(QWidget* owner, const std::string& title, const std::vector<std::string>& labels,
                 const std::vector<std::string>& initial, const std::vector<bool>& secret,
                 const Translate& tr) {
  if (open) return {};
  // The mark keeps other prompts out until this function returns, including during exec.
  PromptMark mark;
  // Two labels give 2 × 65 + 160 = 290 pixels, placing the buttons at y 200.
  const int height = kPromptRowHeight * static_cast<int>(labels.size()) + kPromptBaseHeight;
  QDialog dialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  dialog.setObjectName("prompt");
  dialog.setWindowTitle(qt(tr(title)));
  dialog.setFont(palette::normalFont());
  dialog.setFixedSize(kPromptWidth, height);
  if (owner != nullptr) dialog.move(owner->geometry().topLeft() + QPoint(50, 70));
  const std::vector<QLineEdit*> fields = addFields(dialog, labels, initial, secret, tr);
  addButtons(dialog, height, tr);
  if (!fields.empty()) fields.front()->setFocus();
  PromptAnswer answer;
  answer.ok = dialog.exec() == QDialog::Accepted;
  // Values are read only on Save, so a cancelled or closed prompt returns none.
  if (answer.ok)
    for (QLineEdit* field : fields) answer.values.push_back(field->text().toStdString());
  // The owner is brought back to the front after the modal loop ends.
  if (owner != nullptr) {
    owner->raise();
    owner->activateWindow();
  }
  return answer;
}

}  // namespace velmor::winui

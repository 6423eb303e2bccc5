/*
 * Builds the settings dialog as one QDialog whose widgets are all created up front with fixed
 * geometry and filed into four per-page lists; showPage hides every page but one and restyles the
 * navigation buttons to match. The dialog edits a copy of the start values; read gathers every
 * widget back into a SettingsValues, and trySave accepts only when checkConnection finds no error.
 * editSettings runs it modally under a PromptMark, and the outcome says whether Save was pressed
 * or a new IP confirmed.
 */
#include "winui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <array>

#include "winui/commands.h"
#include "winui/message_box.h"
#include "winui/palette.h"
#include "winui/prompt.h"
#include "winui/qt_text.h"

namespace velmor::winui {
namespace {

constexpr std::array<std::string_view, 4> kPageTitles = {"Общие", "Язык", "Подключение",
                                                         "Обновления"};
// Index-aligned with the language list's entries, so a combo index maps straight to a stored
// value; the empty value is the system entry.
constexpr std::array<std::string_view, 4> kLanguageValues = {"", "en", "ru", "hy"};
// Index-aligned with the protocol list's four entries.
constexpr std::array<std::string_view, 4> kProtocolValues = {"auto", "tcp", "udp", "gre"};
constexpr std::string_view kNewIPQuestion =
    "Получить новый IP для этого компьютера? VPN временно отключится. Этот компьютер будет "
    "зарегистрирован как новый: в сети потребуется вступить заново, права владельца и "
    "администратора не перенесутся. Исходный ПК сохранит свой IP, сети и права. Несохранённые "
    "настройки не будут применены.";

// An unknown or empty stored value selects index 0: the system language, or the automatic
// protocol.
int indexOf(const std::array<std::string_view, 4>& values, const std::string& value) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == value) return static_cast<int>(i);
  return 0;
}

class SettingsDialog : public QDialog {
 public:
  SettingsDialog(QWidget* owner, const SettingsValues& start, Translate tr)
      : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
        tr_(std::move(tr)),
        edited_(start) {
    setObjectName("settings");
    setWindowTitle(qt(tr_("Настройки")));
    setFont(palette::normalFont());
    // The texts take the dialog's dark colours, as the page buttons do.
    setStyleSheet("QLabel, QCheckBox { color: white; }");
    setFixedSize(kSettingsWidth, kSettingsHeight);
    if (owner != nullptr) move(owner->geometry().topLeft() + QPoint(50, 70));
    // All widgets must exist before enableProxyFields and showPage, which touch the proxy widgets
    // and every page list.
    buildNavigation();
    buildGeneral();
    buildLanguage();
    buildConnection();
    buildUpdates();
    buildButtons();
    enableProxyFields();
    showPage(0);
    server_->setFocus();
  }

  // edited_ holds the start values unless Save passed its check.
  SettingsOutcome outcome() const { return {saved_, newIP_, edited_}; }
  void showPage(int i) {
    page_ = i;
    // Visibility is the only page switch: widgets of hidden pages keep their values, so read sees
    // all four pages.
    for (std::size_t p = 0; p < pages_.size(); ++p)
      for (QWidget* w : pages_[p]) w->setVisible(static_cast<int>(p) == i);
    for (std::size_t p = 0; p < nav_.size(); ++p)
      nav_[p]->setStyleSheet(navigationStyle(static_cast<int>(p) == i));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette::background());
    // The left 160 pixels are the navigation column behind the page buttons.
    p.fillRect(QRect(0, 0, 160, height()), palette::panel());
  }

 private:
  static QString navigationStyle(bool selected) {
    // The selected button takes the page background, so it merges with the page area while the
    // others match the column.
    const QColor fill = selected ? palette::background() : palette::panel();
    return "QPushButton { color: white; text-align: left; padding-left: 10px; border: none; "
           "background: " +
           fill.name() + "; }";
  }

  template <typename W>
  W* add(int page, W* widget, int x, int y, int w, int h) {
    widget->setGeometry(x, y, w, h);
    // Registering the widget on its page is what lets showPage hide it.
    pages_[static_cast<std::size_t>(page)].push_back(widget);
    return widget;
  }
  QLabel* text(int page, std::string_view key, int x, int y, int w, int h) {
    auto* l = add(page, new QLabel(qt(tr_(key)), this), x, y, w, h);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
  }
  QLineEdit* field(int page, const char* name, const std::string& value, int x, int y, int w) {
    auto* f = add(page, new QLineEdit(QString::fromStdString(value), this), x, y, w, 28);
    f->setObjectName(name);
    // Same length limit as the prompt fields.
    f->setMaxLength(kPromptFieldLimit);
    return f;
  }
  QCheckBox* check(int page, const char* name, std::string_view key, bool on, int y, int h) {
    // Check boxes always start at x 180 and span the page width.
    auto* c = add(page, new QCheckBox(qt(tr_(key)), this), 180, y, 445, h);
    c->setObjectName(name);
    c->setChecked(on);
    return c;
  }
  QComboBox* list(int page, const char* name, const QStringList& entries, int selected, int x,
                  int y, int w) {
    auto* c = add(page, new QComboBox(this), x, y, w, 28);
    c->setObjectName(name);
    c->addItems(entries);
    c->setCurrentIndex(selected);
    return c;
  }

  void buildNavigation() {
    for (std::size_t i = 0; i < nav_.size(); ++i) {
      nav_[i] = new QPushButton(qt(tr_(kPageTitles[i])), this);
      nav_[i]->setObjectName(QString("page%1").arg(170 + i));
      // Buttons stack every 46 pixels: the fourth sits at y 158.
      nav_[i]->setGeometry(8, 20 + 46 * static_cast<int>(i), 144, 38);
      // i is captured by value so each button opens its own page.
      connect(nav_[i], &QPushButton::clicked, this, [this, i] { showPage(static_cast<int>(i)); });
    }
  }

  void buildGeneral() {
    text(0, "Имя компьютера", 180, 24, 445, 26);
    name_ = field(0, "field101", edited_.name, 180, 52, 445);
    text(0, "Имя отображается другим участникам ваших сетей.", 180, 98, 445, 70);
    text(0, "Клонированный компьютер", 180, 184, 445, 26);
    text(0,
         "После клонирования Windows получите отдельный IP для этого компьютера. В сети нужно "
         "будет вступить заново.",
         180, 216, 445, 70);
    auto* newIP = add(0, new QPushButton(qt(tr_("Получить новый IP…")), this), 180, 300, 310, 34);
    newIP->setObjectName("newIP");
    newIP->setAutoDefault(false);
    // The new-IP flow is confirmed on its own and never passes through Save.
    connect(newIP, &QPushButton::clicked, this, [this] { confirmNewIP(); });
  }

  void buildLanguage() {
    text(1, "Язык", 180, 24, 445, 26);
    // Entry order must match kLanguageValues; only the system entry is translated, the other names
    // are fixed.
    language_ = list(1, "language", {qt(tr_("Системный")), "English", "Русский", "Հայերեն"},
                     indexOf(kLanguageValues, edited_.language), 180, 52, 445);
    text(1, "Язык применяется сразу, без перезапуска VPN.", 180, 98, 445, 70);
  }

  void buildConnection() {
    text(2, "Адрес сервера и порт", 180, 16, 445, 26);
    server_ = field(2, "field100", edited_.address, 180, 42, 445);
    text(2, "Протокол", 180, 80, 445, 26);
    protocol_ = list(
        2, "protocol",
        {qt(tr_("TCP/UDP (автоматически)")), qt(tr_("Только TCP")), qt(tr_("Только UDP")), "GRE"},
        indexOf(kProtocolValues, edited_.protocol), 180, 105, 445);
    const auto& proxy = edited_.proxy;
    proxyToggle_ = check(2, "proxy", "Использовать прокси-сервер", proxy.Enabled, 145, 26);
    // Toggling the box enables or disables the proxy widgets at once.
    connect(proxyToggle_, &QCheckBox::toggled, this, [this] { enableProxyFields(); });
    text(2, "Тип прокси", 180, 181, 145, 24);
    proxyType_ =
        list(2, "proxyType", {"HTTP", "SOCKS5"}, proxy.Type == "socks5" ? 1 : 0, 335, 178, 290);
    text(2, "Адрес прокси", 180, 218, 215, 22);
    // proxyFields_ holds host, port, login and password in that order; read depends on it.
    proxyFields_[0] = field(2, "field160", proxy.Host, 180, 240, 215);
    text(2, "Порт", 410, 218, 215, 22);
    proxyFields_[1] = field(2, "field161", proxy.Port, 410, 240, 215);
    text(2, "Логин", 180, 278, 215, 22);
    proxyFields_[2] = field(2, "field162", proxy.Username, 180, 300, 215);
    text(2, "Пароль", 410, 278, 215, 22);
    proxyFields_[3] = field(2, "field163", proxy.Password, 410, 300, 215);
    proxyFields_[3]->setEchoMode(QLineEdit::Password);
    bypass_ = check(2, "bypass", "Не использовать прокси для локальных адресов", proxy.BypassLocal,
                    342, 30);
    text(2, "Автоматически: TCP → UDP → GRE. GRE используется последним и сохраняет шифрование.",
         180, 382, 445, 40);
    text(2, "Для UDP и GRE нужен сервер Velmor 0.7.0 или новее. Прокси работает только через TCP.",
         180, 426, 445, 42);
  }

  void buildUpdates() {
    updates_ = check(3, "updates", "Отключить автообновление", edited_.disabled, 24, 30);
    text(3, "Обновления устанавливаются после пяти минут без пользовательского VPN-трафика.", 180,
         78, 445, 85);
  }

  void buildButtons() {
    auto* save = new QPushButton(qt(tr_("Сохранить")), this);
    save->setObjectName("save");
    save->setGeometry(420, kSettingsHeight - 90, 105, 32);
    save->setDefault(true);
    connect(save, &QPushButton::clicked, this, [this] { trySave(); });
    auto* cancel = new QPushButton(qt(tr_("Отмена")), this);
    cancel->setObjectName("cancel");
    cancel->setGeometry(535, kSettingsHeight - 90, 100, 32);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  }

  void enableProxyFields() {
    // Disabled fields keep their text and are still read, so turning the proxy off keeps the
    // details in the values.
    const bool on = proxyToggle_->isChecked();
    proxyType_->setEnabled(on);
    bypass_->setEnabled(on);
    for (QLineEdit* f : proxyFields_) f->setEnabled(on);
  }

  void confirmNewIP() {
    QMessageBox box(QMessageBox::Warning, qt(kMessageTitle), qt(tr_(kNewIPQuestion)),
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so Enter does not confirm.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    newIP_ = true;
    // Rejecting closes the dialog without setting saved_, so edits made so far are dropped and
    // only newIP_ reports the choice.
    reject();
  }

  SettingsValues read() const {
    // Starting from edited_ keeps the proxy fields this dialog never shows, such as
    // ProtectedPassword and PasswordError.
    SettingsValues v = edited_;
    // currentIndex is -1 only for an empty list; the old value then stays.
    if (language_->currentIndex() >= 0)
      v.language =
          std::string(kLanguageValues[static_cast<std::size_t>(language_->currentIndex())]);
    if (protocol_->currentIndex() >= 0)
      v.protocol =
          std::string(kProtocolValues[static_cast<std::size_t>(protocol_->currentIndex())]);
    v.proxy.Enabled = proxyToggle_->isChecked();
    v.proxy.BypassLocal = bypass_->isChecked();
    // Index 1 is SOCKS5; anything else is stored as http.
    v.proxy.Type = proxyType_->currentIndex() == 1 ? "socks5" : "http";
    v.proxy.Host = proxyFields_[0]->text().toStdString();
    v.proxy.Port = proxyFields_[1]->text().toStdString();
    v.proxy.Username = proxyFields_[2]->text().toStdString();
    v.proxy.Password = proxyFields_[3]->text().toStdString();
    v.address = server_->text().toStdString();
    v.name = name_->text().toStdString();
    v.disabled = updates_->isChecked();
    return v;
  }

  void trySave() {
    SettingsValues v = read();
    // A failing check shows the translated error and leaves the dialog open with the user's edits.
    if (core::Error err = checkConnection(v)) {
      Message(std::string(kMessageTitle), tr_(err.text()));
      return;
    }
    // edited_ changes only here, so outcome returns the start values unless Save passed the check.
    edited_ = std::move(v);
    saved_ = true;
    accept();
  }

  Translate tr_;
  SettingsValues edited_;
  std::array<std::vector<QWidget*>, 4> pages_;
  std::array<QPushButton*, 4> nav_{};
  int page_ = 0;
  QLineEdit* name_ = nullptr;
  QLineEdit* server_ = nullptr;
  QComboBox* language_ = nullptr;
  QComboBox* protocol_ = nullptr;
  QCheckBox* proxyToggle_ = nullptr;
  QComboBox* proxyType_ = nullptr;
  QCheckBox* bypass_ = nullptr;
  std::array<QLineEdit*, 4> proxyFields_{};
  QCheckBox* updates_ = nullptr;
  bool saved_ = false;
  bool newIP_ = false;
};

}  // namespace

SettingsOutcome editSettings(QWidget* owner, const SettingsValues& start, const Translate& tr) {
  // Refused like a second prompt: not saved, no new IP, and the start values back.
  if (promptOpen()) return {false, false, start};
  // The mark makes ask and other editSettings calls refuse while this dialog runs.
  PromptMark mark;
  SettingsDialog dialog(owner, start, tr);
  dialog.exec();
  if (owner != nullptr) {
    owner->raise();
    owner->activateWindow();
  }
  // Read after exec, while the dialog still exists.
  return dialog.outcome();
}

}  // namespace velmor::winui

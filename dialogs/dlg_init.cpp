/*
 * Provisions one device from a dialog: each button runs a procedure of the session and shows the
 * message it returns. The texts travel from the edits into members through DoDataExchange, from
 * there into the session, and back the same way when a login or an address allocation supplies new
 * ones. The controls exist from construction, but the login waits for the first show. FinishRecord
 * closes the production record once, from done or else from the destructor. RunInitDialog sets up
 * the ledger and recorder around all this and keeps them alive until the dialog is gone.
 */
#include "dialogs/dlg_init.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QValidator>
#include <iostream>
#include <utility>
#include <vector>

#include "control/credentials.h"
#include "ledger/run_identity.h"
#include "platform/text/fixed_text.h"
#include "provisioning/camera_type.h"
#include "widgets/dialog_context.h"

namespace brenlow {

namespace {

// The upper-case edit: every letter typed, pasted or set becomes a capital.
class UpperCaseValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Changes the text in place and accepts it, so nothing is rejected: "ab1" becomes "AB1". Each
  // character maps to one character, so the length stays the same and the cursor position needs no
  // correction.
  State validate(QString& input, int&) const override {
    for (QChar& c : input) c = c.toUpper();
    return Acceptable;
  }
};

QPushButton* Button(const char* caption) {
  return new QPushButton(QString::fromUtf8(caption));
}
QLabel* Label(const char* caption) {
  return new QLabel(QString::fromUtf8(caption));
}
QGroupBox* Group(const char* caption) {
  return new QGroupBox(QString::fromUtf8(caption));
}

// A bordered edit that scrolls its text horizontally, as every edit of the
// template is.
QLineEdit* Edit() {
  return new QLineEdit;
}

QString FromUtf8(std::string_view text) {
  // A string_view need not end in a null character, so the length is passed along.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool IsEnter(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

}  // namespace

CDlgInit::CDlgInit(const LegacyDeviceInfo& device, InitSessionOptions options, Messenger& messenger,
                   QWidget* parent)
    : TemplateDialog(parent, 8, 527, 306, QString::fromUtf8("初始化")),
      m_session(device, std::move(options)),
      messenger_(messenger) {
  // The controls come first because ShowLedgerDetail writes to m_detail, which is created there.
  // The session already exists by then, so the device line can ask it for the MAC text.
  CreateControls();
  // The detail line names the device the dialog is connected to; the
  // caption stays the template's.
  m_deviceLine = QString::fromUtf8("设备 %1（%2）")
                     .arg(QString::fromStdString(ReadText(device.ipAddress)),
                          QString::fromStdString(m_session.DeviceMacText()));
  ShowLedgerDetail();
}

// Gives an empty text for kNone, which TakeOpening takes as the sign to show the message without a
// cause.
std::string LoginFailureCause(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::kCredentialsInvalid:
      return "保存的用户名或密码无法用于登录（超过31字节或含有无法编码的字符），请用 brenlow-cli "
             "config 修改。";
    case ConnectFailure::kRefused:
      return "设备拒绝了连接：端口上没有服务在监听（设备可能正在启动）。";
    case ConnectFailure::kUnreachable:
      return "无法到达设备：没有到该地址的路由，请检查网卡与设备的网段。";
    case ConnectFailure::kNoAnswer:
      return "设备没有回答：连接在等待时间内没有建立（设备不在线或被拦截）。";
    case ConnectFailure::kLoginRejected:
      return "用户名或密码错误：设备拒绝了登录。";
    case ConnectFailure::kNoLoginReply:
      return "设备接受了连接，但没有回答登录请求。";
    case ConnectFailure::kNone:
      break;
  }
  return {};
}

void CDlgInit::CreateControls() {
  // Template 131, in template (tab) order. Group boxes are kept below the
  // controls they frame so they never take their clicks.
  std::vector<QGroupBox*> groups;
  // Notes the box for the lowering further down and returns it, so the call can stand inside
  // Place.
  auto group = [&groups](QGroupBox* box) {
    groups.push_back(box);
    return box;
  };

  Place(Label("序列号"), 0, 15, 90, 25, 8);
  m_serialEdit = Place(Edit(), IDC_SERIAL_NUMBER, 59, 87, 148, 14);
  Place(Label("mac地址"), 0, 7, 206, 30, 8);
  m_macEdit = Place(Edit(), IDC_MAC_TEXT, 40, 196, 167, 22);
  QPushButton* macSubmit = Place(Button("提交"), IDC_MAC_SUBMIT, 249, 206, 51, 14);
  QPushButton* macAuto = Place(Button("自动"), IDC_MAC_AUTO, 249, 186, 52, 14);
  QPushButton* setTime = Place(Button("校时"), IDC_SET_TIME, 7, 39, 31, 14);
  QPushButton* setTimeUtc = Place(Button("qeb校时"), IDC_SET_TIME_UTC, 47, 39, 33, 14);
  Place(Label("摄像机类型"), 0, 7, 142, 41, 8);
  m_cameraType = Place(new QComboBox, IDC_CAMERA_TYPE, 56, 138, 152, 111);
  Place(group(Group("摄像机类型")), 0, 7, 123, 325, 49);
  QPushButton* badPixels = Place(Button("坏点校正"), IDC_BAD_PIXELS, 89, 39, 35, 14);
  QPushButton* cameraTypeSubmit = Place(Button("提交"), IDC_CAMERA_TYPE_SUBMIT, 245, 136, 59, 14);
  Place(Label("型号"), 0, 19, 28, 17, 8);
  m_modelEdit = Place(Edit(), IDC_MODEL, 55, 26, 152, 14);
  Place(group(Group("数据校正")), 0, 340, 7, 172, 188);
  QPushButton* wide = Place(Button("wide"), IDC_LENS_WIDE, 360, 56, 39, 14);
  QPushButton* flangeBack = Place(Button("flangeback"), IDC_LENS_FLANGE_BACK, 404, 56, 39, 14);
  QPushButton* tele = Place(Button("tele"), IDC_LENS_TELE, 452, 56, 39, 14);
  Place(group(Group("移动至")), 0, 344, 41, 164, 37);
  Place(group(Group("自动聚焦")), 0, 344, 83, 164, 37);
  QPushButton* autoFocus = Place(Button("自动聚焦"), IDC_AUTO_FOCUS, 363, 98, 39, 14);
  Place(group(Group("手动聚焦聚焦")), 0, 346, 127, 164, 37);
  QPushButton* focusNear = Place(Button("near"), IDC_FOCUS_NEAR, 364, 141, 39, 14);
  QPushButton* focusFar = Place(Button("far"), IDC_FOCUS_FAR, 426, 141, 39, 14);
  QPushButton* startCalibration = Place(Button("开始校正"), IDC_START_CALIBRATION, 364, 20, 50, 14);
  QPushButton* endCalibration = Place(Button("结束校正"), IDC_END_CALIBRATION, 428, 20, 50, 14);
  QPushButton* submitCalibration = Place(Button("提交"), IDC_SUBMIT_CALIBRATION, 398, 175, 50, 14);
  Place(group(Group("后焦摄像机复位")), 0, 340, 202, 169, 88);
  QPushButton* resetBackFocus = Place(Button("复位"), IDC_RESET_BACK_FOCUS, 352, 216, 50, 14);
  QPushButton* startTest = Place(Button("启动测试"), IDC_START_FOCUS_TEST, 354, 248, 50, 14);
  QPushButton* stopTest = Place(Button("停止测试"), IDC_STOP_FOCUS_TEST, 354, 271, 50, 14);
  QPushButton* reboot = Place(Button("重新启动"), IDC_REBOOT, 73, 273, 60, 14);
  Place(group(Group("mac")), 0, 7, 176, 323, 63);
  Place(group(Group("型号")), 0, 7, 7, 326, 64);
  QPushButton* modelSubmit = Place(Button("提交"), IDC_MODEL_SUBMIT, 243, 27, 60, 14);
  Place(group(Group("序列号")), 0, 7, 75, 325, 40);
  QPushButton* serialSubmit = Place(Button("提交"), IDC_SERIAL_NUMBER_SUBMIT, 243, 86, 60, 14);
  // Below the template's controls, across the dialog: the device, and the
  // ledger's detail when there is one.
  m_detail = Place(new QLabel, 0, 7, 292, 513, 10);
  m_detail->setObjectName(QStringLiteral("detail"));

  // Beyond the template, in the free space right of "重新启动": the state
  // of the connection and, after a failed login, a second attempt.
  connectionState_ = Place(Label(""), 0, 143, 276, 110, 8);
  connectionState_->setObjectName(QStringLiteral("connectionState"));
  reconnect_ = Place(Button("重新连接"), 0, 258, 273, 60, 14);
  reconnect_->setObjectName(QStringLiteral("reconnect"));
  // Stays hidden until ShowConnectionState has the result of a login attempt.
  reconnect_->setVisible(false);
  connect(reconnect_, &QPushButton::clicked, this, [this] { OnReconnect(); });

  // This has to wait until everything is placed: new widgets stack above their older siblings, and
  // the camera type group, for one, is created after the combo it frames.
  for (QGroupBox* box : groups) box->lower();
  // Hidden in the template and never shown; their handlers work all the same.
  setTimeUtc->setVisible(false);
  badPixels->setVisible(false);

  m_modelEdit->setValidator(new UpperCaseValidator(m_modelEdit));

  // A drop-down combo with an edit field, unsorted: the template height is
  // that of the open list; the closed box is as high as its font needs.
  m_cameraType->setEditable(true);
  // Typed text must not become a new entry, because an entry's index is used as its row in
  // kCameraTypes. Without a completer, typing is not completed to an entry either.
  m_cameraType->setInsertPolicy(QComboBox::NoInsert);
  m_cameraType->setCompleter(nullptr);
  m_cameraType->setMaxVisibleItems(8);
  m_cameraType->resize(m_cameraType->width(), m_cameraType->sizeHint().height());

  // The MAC edit gets no filter, so Enter there still reaches keyPressEvent and ends the dialog as
  // OK.
  m_serialEdit->installEventFilter(this);
  m_modelEdit->installEventFilter(this);

  // Connects a button to a handler without parameters; the lambda drops the checked flag that
  // clicked carries.
  auto on = [this](QPushButton* button, void (CDlgInit::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
  };
  on(macSubmit, &CDlgInit::OnMacSubmit);
  on(macAuto, &CDlgInit::OnMacAuto);
  on(setTime, &CDlgInit::OnSetTime);
  on(setTimeUtc, &CDlgInit::OnSetTimeUtc);
  on(badPixels, &CDlgInit::OnBadPixels);
  on(cameraTypeSubmit, &CDlgInit::OnCameraType);
  on(reboot, &CDlgInit::OnReboot);
  on(modelSubmit, &CDlgInit::OnModelSubmit);
  on(serialSubmit, &CDlgInit::OnSerialSubmit);
  const std::pair<QPushButton*, LensButton> lensButtons[] = {
      {wide, LensButton::kWide},
      {flangeBack, LensButton::kFlangeBack},
      {tele, LensButton::kTele},
      {autoFocus, LensButton::kAutoFocus},
      {focusNear, LensButton::kFocusNear},
      {focusFar, LensButton::kFocusFar},
      {startCalibration, LensButton::kStartCalibration},
      {endCalibration, LensButton::kEndCalibration},
      {submitCalibration, LensButton::kSubmitCalibration},
      {resetBackFocus, LensButton::kResetBackFocus},
      {startTest, LensButton::kStartFocusTest},
      {stopTest, LensButton::kStopFocusTest},
  };
  for (auto [button, lens] : lensButtons) {
    // The init-capture copies the value, as the lambda outlives the loop and C++17 does not let a
    // lambda capture a structured binding by its plain name.
    connect(button, &QPushButton::clicked, this, [this, lens = lens] { OnLens(lens); });
  }
}

CDlgInit::~CDlgInit() {
  // Does nothing if done already ended the record. The session is still usable here, since members
  // are destroyed after this body.
  FinishRecord();
}

void CDlgInit::FinishRecord() {
  // Both done and the destructor come through here; the flag lets only the first call reach the
  // session.
  if (m_recordFinished) return;
  m_recordFinished = true;
  m_session.FinishRun(true);
}

void CDlgInit::done(int result) {
  // The record is finished while the dialog is still open, so a failure to write it can be shown
  // before the base class ends the dialog. A second call skips both the record and the message.
  if (!m_recordFinished) {
    FinishRecord();
    const RunRecorder* recorder = m_session.Recorder();
    if (recorder && recorder->RecordFailed()) Show(kMsgRecordNotWritten);
  }
  TemplateDialog::done(result);
}

void CDlgInit::ShowLedgerDetail() {
  // The session's last reason takes precedence; the recorder's error fills in only when there is
  // none. The recorder may be null. With neither text, the line shows the device alone.
  std::string detail = m_session.LastReason();
  const RunRecorder* recorder = m_session.Recorder();
  if (detail.empty() && recorder) detail = recorder->RecordError();
  QString line = m_deviceLine;
  if (!detail.empty()) line += QStringLiteral("  ·  ") + QString::fromStdString(detail);
  m_detail->setText(line);
  // The tooltip repeats the line, so a text too long for the label can still be read.
  m_detail->setToolTip(line);
}

void CDlgInit::setVisible(bool visible) {
  // The first show initialises the dialog before it appears, as the
  // original framework did before showing a dialog window.
  if (visible && !m_initialised) {
    // Set before the call, so that a nested show during the login or its failure message cannot
    // initialise twice. Hiding and showing the dialog again does not log in again either.
    m_initialised = true;
    OnInitDialog();
  }
  TemplateDialog::setVisible(visible);
}

bool CDlgInit::OnInitDialog() {
  // Must be set before TakeOpening, whose DoDataExchange(false) writes this member to the MAC edit
  // along with the other two.
  m_macText = m_session.DeviceMacText();

  m_macFont.setFamilies({QStringLiteral("新宋体"), QStringLiteral("NSimSun"),
                         QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                         QStringLiteral("Noto Sans CJK SC")});
  m_macFont.setPointSize(20);
  m_macEdit->setFont(m_macFont);

  // Entries are added in table order, so the index of an entry equals its row in kCameraTypes.
  for (const CameraTypeRow& row : kCameraTypes) m_cameraType->addItem(FromUtf8(row.name));
  // Adding the first item to an empty combo selects it. Clearing the selection makes
  // SelectedCameraType return -1 until the operator chooses, instead of 0.
  m_cameraType->setCurrentIndex(-1);

  TakeOpening(m_session.Open());
  return true;
}

// Serves both the first login and a repeated one. The failure message comes first, then the edits
// are filled with the texts of this opening, replacing what they showed, and finally the
// connection state is refreshed.
void CDlgInit::TakeOpening(InitSession::Opening opening) {
  if (!opening.message.empty()) {
    std::string cause = LoginFailureCause(m_session.Connection().LastConnectFailure());
    if (cause.empty()) {
      messenger_.Inform(opening.message);
    } else {
      messenger_.InformDetail(opening.message, cause);
    }
  }
  m_serialNumber = std::move(opening.serialNumber);
  m_model = std::move(opening.model);
  DoDataExchange(false);
  ShowConnectionState();
}

void CDlgInit::ShowConnectionState() {
  bool connected = m_session.Connection().IsConnected();
  connectionState_->setText(QString::fromUtf8(connected ? "已连接" : "未连接（登录失败）"));
  connectionState_->setStyleSheet(connected ? QString() : QStringLiteral("color: #b00000;"));
  // The retry button is offered only while there is no connection; this runs at the end of each
  // login attempt.
  reconnect_->setVisible(!connected);
}

void CDlgInit::OnReconnect() {
  // A session that is already connected is not opened a second time.
  if (m_session.Connection().IsConnected()) return;
  TakeOpening(m_session.Open());
}

// All three edits move together. A handler that changes one member and writes back must therefore
// take the edit texts first, or unsaved typing in the other two would be overwritten with older
// values.
void CDlgInit::DoDataExchange(bool takeEditTexts) {
  if (takeEditTexts) {
    m_serialNumber = m_serialEdit->text().toStdString();
    m_macText = m_macEdit->text().toStdString();
    m_model = m_modelEdit->text().toStdString();
  } else {
    m_serialEdit->setText(QString::fromStdString(m_serialNumber));
    m_macEdit->setText(QString::fromStdString(m_macText));
    m_modelEdit->setText(QString::fromStdString(m_model));
  }
}

void CDlgInit::Show(std::string_view message) {
  // The procedure that produced the message may also have changed the session's last reason, so
  // the detail line is refreshed first, even when the message is empty and no box appears.
  ShowLedgerDetail();
  if (!message.empty()) messenger_.Inform(message);
}

int CDlgInit::SelectedCameraType() const {
  int index = m_cameraType->currentIndex();
  // Editing the field can leave the index where it was: after choosing entry 2 and typing one more
  // letter, the index may still be 2 but the texts differ, so the result is -1.
  if (index < 0 || m_cameraType->itemText(index) != m_cameraType->currentText()) return -1;
  return index;
}

void CDlgInit::closeEvent(QCloseEvent* event) {
  std::string_view refusal = m_session.CloseRefusal();
  if (!refusal.empty()) {
    Show(refusal);
    // An ignored close event leaves the window open. An empty refusal means that closing is
    // allowed.
    event->ignore();
    return;
  }
  TemplateDialog::closeEvent(event);
}

void CDlgInit::keyPressEvent(QKeyEvent* event) {
  if (IsEnter(event)) {
    // Enter is handled here in full: a focused push button is clicked, anything else counts as OK.
    // The return keeps the event from QDialog, which would click its default button on Enter.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else {
      DoDataExchange(true);  // OK takes the edit texts first
      accept();
    }
    return;
  }
  // Esc: Cancel.
  QDialog::keyPressEvent(event);
}

bool CDlgInit::eventFilter(QObject* watched, QEvent* event) {
  // Returning true ends the event here. Otherwise Enter in these two edits would travel up to
  // keyPressEvent and close the dialog through accept. Other keys pass through unchanged.
  if (event->type() == QEvent::KeyPress && (watched == m_serialEdit || watched == m_modelEdit) &&
      IsEnter(static_cast<QKeyEvent*>(event))) {
    return true;
  }
  return TemplateDialog::eventFilter(watched, event);
}

void CDlgInit::OnMacSubmit() {
  // Handlers that submit edited text take it from the edits first, so that the session gets what
  // is on screen; those without text input, such as OnSetTime, skip this.
  DoDataExchange(true);
  Show(m_session.SubmitMac(m_macText));
}

void CDlgInit::OnMacAuto() {
  // Keeps serial number and model as typed, because a successful allocation writes all three
  // members back to the edits below.
  DoDataExchange(true);
  MacAllocation allocation = m_session.AllocateMac();
  // Without an allocated address the MAC edit keeps its text.
  if (allocation.macText) {
    m_macText = *allocation.macText;
    DoDataExchange(false);
  }
  // The box shows the fixed text; why an allocation was refused goes to the
  // station's log.
  if (!allocation.reason.empty()) std::cerr << "brenlow: " << allocation.reason << std::endl;
  Show(allocation.message);
}

void CDlgInit::OnSetTime() {
  Show(m_session.SetClockLocal());
}

void CDlgInit::OnSetTimeUtc() {
  Show(m_session.SetClockUtc());
}

void CDlgInit::OnBadPixels() {
  Show(m_session.CorrectBadPixels());
}

void CDlgInit::OnCameraType() {
  DoDataExchange(true);
  // With no valid selection the index passed on is -1. The session also gets the messenger itself,
  // besides returning a message for Show.
  Show(m_session.SubmitCameraType(SelectedCameraType(), &messenger_));
}

void CDlgInit::OnReboot() {
  Show(m_session.Reboot());
}

void CDlgInit::OnLens(LensButton button) {
  // All twelve lens and focus buttons share this handler; the value bound in CreateControls tells
  // them apart.
  Show(m_session.PressLens(button));
}

void CDlgInit::OnModelSubmit() {
  DoDataExchange(true);
  Show(m_session.SubmitModel(m_model));
}

void CDlgInit::OnSerialSubmit() {
  DoDataExchange(true);
  Show(m_session.SubmitSerialNumber(m_serialNumber));
}

void RunInitDialog(const DialogContext& context, const LegacyDeviceInfo& device,
                   const Credentials& credentials, const InitLedgerSettings& ledgerSettings) {
  // A ledger that cannot be opened does not keep the dialog shut: the
  // operator sees why on the detail line, the run is not recorded and, for
  // a line's ledger, no address is handed out.
  std::string unavailable;
  std::optional<LedgerLocation> location =
      ParseLedgerLocation(ledgerSettings.location, unavailable);
  // With no usable location the ledger stays null, and the recorder receives that null pointer
  // together with the text explaining it.
  std::unique_ptr<Ledger> ledger = location ? OpenLedger(*location, unavailable) : nullptr;
  // Depends on the parsed location and not on the opened ledger, so it stays true when a
  // PostgreSQL ledger could not be opened.
  bool lineCounters = location && location->kind == LedgerLocation::Kind::kPostgres;
  RunRecorder recorder(
      ledger.get(), RedactLocation(unavailable), lineCounters,
      RunContext{ledgerSettings.station.empty() ? HostName() : ledgerSettings.station,
                 OperatorName(), ProgramVersion(), "dialog"});

  InitSessionOptions options;
  options.credentials = credentials;
  options.macFiles = MacCounterFiles::ForExecutableDirectory(context.executableDirectory);
  options.recorder = &recorder;
  // Declared after the ledger and the recorder so that it is destroyed before them: its session
  // holds a pointer to the recorder, and its destructor may still finish the run.
  CDlgInit dialog(device, std::move(options), context.messenger, context.parent);
  dialog.exec();  // the result is not used
}

}  // namespace brenlow

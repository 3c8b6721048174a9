// CDlgInit, the initialisation dialog (template 131, "初始化"): provisions
// one device over one control connection: model (1019, 1035), serial number
// (1009, 1036), MAC address (1006, 1010, 1008), clock (1011; hidden 1012 in
// UTC), camera type (1013, 1020), lens calibration (1023 to 1031),
// back-focus test (1032 to 1034), bad-pixel correction (hidden 1018) and
// reboot (1022). Every handler runs its procedure of InitSession and shows
// the returned message through the Messenger.
//
// The connection is created with the dialog, logged in when the dialog is
// first shown (OnInitDialog) and closed when the dialog object goes.
//
// Beyond the template: the caption names the device (IP and MAC address),
// a line under the MAC group says whether the connection is logged in, and
// after a failed login "重新连接" logs in again. A failed login's message
// carries its cause (wrong credentials, refused, no answer).
//
// Keys: Enter in the serial-number and model edits does nothing; elsewhere
// Esc ends the dialog as Cancel and Enter as OK (or clicks the push button
// that has the focus). The close box is refused while a calibration started
// here has not been ended. UI thread only.
#pragma once

#include <QFont>
#include <string>

#include "devices/records.h"
#include "platform/messenger/messenger.h"
#include "provisioning/init_session.h"
#include "widgets/template_dialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace brenlow {

struct DialogContext;

class CDlgInit : public TemplateDialog {
  Q_OBJECT

 public:
  enum ControlId {
    IDC_MAC_TEXT = 1006,
    IDC_MAC_SUBMIT = 1008,
    IDC_SERIAL_NUMBER = 1009,
    IDC_MAC_AUTO = 1010,
    IDC_SET_TIME = 1011,
    IDC_SET_TIME_UTC = 1012,  // hidden
    IDC_CAMERA_TYPE = 1013,
    IDC_BAD_PIXELS = 1018,  // hidden
    IDC_MODEL = 1019,
    IDC_CAMERA_TYPE_SUBMIT = 1020,
    IDC_REBOOT = 1022,
    IDC_LENS_WIDE = 1023,
    IDC_LENS_FLANGE_BACK = 1024,
    IDC_LENS_TELE = 1025,
    IDC_AUTO_FOCUS = 1026,
    IDC_FOCUS_NEAR = 1027,
    IDC_FOCUS_FAR = 1028,
    IDC_START_CALIBRATION = 1029,
    IDC_END_CALIBRATION = 1030,
    IDC_SUBMIT_CALIBRATION = 1031,
    IDC_RESET_BACK_FOCUS = 1032,
    IDC_START_FOCUS_TEST = 1033,
    IDC_STOP_FOCUS_TEST = 1034,
    IDC_MODEL_SUBMIT = 1035,
    IDC_SERIAL_NUMBER_SUBMIT = 1036,
  };

  // Creates the control connection to the device's address and port;
  // nothing is connected and nothing is sent until the dialog is shown.
  CDlgInit(const LegacyDeviceInfo& device, InitSessionOptions options, Messenger& messenger,
           QWidget* parent = nullptr);

  // Ends the run's production record if the dialog never closed.
  ~CDlgInit() override;

  // The dialog's session, for reading its state.
  const InitSession& Session() const { return m_session; }

  void setVisible(bool visible) override;
  // Every way the dialog ends (OK, Cancel, Esc, the close box) ends the
  // run's production record first.
  void done(int result) override;

 protected:
  // The close box: refused with "请先结束矫正!" while calibrating.
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Enter in edits 1009 and 1019 is swallowed before the edit sees it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  bool OnInitDialog();
  // Moves the edit texts into their members (true) or back (false).
  void DoDataExchange(bool takeEditTexts);
  void Show(std::string_view message);
  // The detail line below the groups: why the ledger refused or failed
  // (the reason behind "获取MAC地址失败", "初始化mac失败"), or why the
  // production record could not be written; hidden while there is none.
  void ShowLedgerDetail();
  void FinishRecord();
  // Shows the outcome of a login (its message with the cause) and takes the
  // texts read.
  void TakeOpening(InitSession::Opening opening);
  void ShowConnectionState();
  void OnReconnect();
  // The combo's selected entry; -1 when none or the edit field shows
  // other text.
  int SelectedCameraType() const;

  void OnMacSubmit();              // 1008
  void OnMacAuto();                // 1010
  void OnSetTime();                // 1011
  void OnSetTimeUtc();             // 1012
  void OnBadPixels();              // 1018
  void OnCameraType();             // 1020
  void OnReboot();                 // 1022
  void OnLens(LensButton button);  // 1023 to 1034
  void OnModelSubmit();            // 1035
  void OnSerialSubmit();           // 1036

  InitSession m_session;              // the device summary and the only owner of the connection
  std::string m_serialNumber;         // edit 1009
  std::string m_macText;              // edit 1006
  QFont m_macFont;                    // edit 1006 only, created at initialisation
  QComboBox* m_cameraType = nullptr;  // 1013
  std::string m_model;                // edit 1019

  QLineEdit* m_serialEdit = nullptr;  // 1009
  QLineEdit* m_macEdit = nullptr;     // 1006
  QLineEdit* m_modelEdit = nullptr;   // 1019
  QLabel* m_detail = nullptr;         // the device, then the ledger's detail
  QString m_deviceLine;               // "设备 <IP>（<MAC>）"
  QLabel* connectionState_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  bool m_initialised = false;
  bool m_recordFinished = false;
  Messenger& messenger_;
};

// The production ledger of the dialog's runs: the location (empty: the
// station's SQLite file) and the station's name (empty: the host name).
struct InitLedgerSettings {
  std::string location;
  std::string station;
};
// The detail line under "登录失败!": why the login failed.
std::string LoginFailureCause(ConnectFailure failure);

// Runs CDlgInit modally over the main window for one device summary and
// destroys it when it closes; the main window's opener calls this for its
// initialisation command. The MAC counters live in the context's executable
// directory; the run is recorded in the ledger of `ledger`.
void RunInitDialog(const DialogContext& context, const LegacyDeviceInfo& device,
                   const Credentials& credentials, const InitLedgerSettings& ledger);

}  // namespace brenlow

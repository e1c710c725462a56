#pragma once
// The main window: loading a firmware image, the upload to the pump, the
// serial port settings and the calibration commands.

#include "framework/Controls.h"
#include "framework/Forms.h"
#include "framework/TrackBar.h"
#include "rtl/IniFiles.h"
#include "serial/SerialPort.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Ui {
class TForm1;
}

using framework::TObject;

class TForm1 : public framework::TForm {
    Q_OBJECT
public:
    // An image is shorter than this; the buffer holds it and its fill.
    static constexpr std::int32_t kImageLimit = 256000;
    static constexpr std::size_t kBufferSize = 256001;

    TForm1();
    ~TForm1() override;

    // Components, created from the stored layout and owned by the window.
    framework::TToolBar* HeaderToolBar = nullptr;
    framework::TLabel* ToolBarLabel = nullptr;
    framework::TTabControl* TabControl1 = nullptr;
    framework::TTabItem* TabItem1 = nullptr;
    framework::TTabItem* TabItem2 = nullptr;
    framework::TCornerButton* CornerButton1 = nullptr;
    framework::TOpenDialog* OpenDialog1 = nullptr;
    framework::TMemo* Memo1 = nullptr;
    framework::TCornerButton* CornerButton2 = nullptr;
    framework::TLabel* Label1 = nullptr;
    framework::TCornerButton* CornerButton3 = nullptr;
    framework::TComboEdit* ComboEdit1 = nullptr;
    framework::TCheckBox* CheckBox1 = nullptr;
    framework::TCornerButton* CornerButton4 = nullptr;
    framework::TImage* Image1 = nullptr;
    framework::TLabel* Label2 = nullptr;
    framework::TLabel* Label3 = nullptr;
    framework::TLabel* Label4 = nullptr;
    framework::TTrackBar* TrackBar1 = nullptr;
    framework::TButton* Button1 = nullptr;
    framework::TButton* Button2 = nullptr;
    framework::TButton* Button3 = nullptr;
    framework::TButton* Button4 = nullptr;
    framework::TLabel* Label5 = nullptr;
    framework::TLabel* Label6 = nullptr;
    serial::TSerialPort SerialPort1;

    // The firmware image.
    std::array<std::uint8_t, kBufferSize> FileBuffer{};
    std::int32_t FileSize = 0;
    QString AFileName;

    // A pause that handles no window events; grows with Num (Num squared ns).
    void uDelay(std::uint32_t Num);
    // Waits Num milliseconds while the window keeps handling its events.
    void Delay(std::uint32_t Num);
    void FormCreate(TObject* Sender);
    void CornerButton1Click(TObject* Sender);
    void CornerButton2Click(TObject* Sender);
    void CornerButton3Click(TObject* Sender);
    void OpenIniFile(TObject* Sender);
    void SerialPort1RxChar(TObject* Sender);
    void CornerButton4Click(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);

    // Reads a firmware file into the image and reports it in the log; the
    // main window's "Open file..." and the file chooser both load here. A
    // refused file leaves the image, its size, its name and the log as they were.
    void LoadImage(const QString& fileName);

    void ApplyMacintoshVariant() override;

protected:
    void LoadLayout() override;
    void DoCreate() override { FormCreate(this); }

private:
    void bindHandlers();
    void appendToLastLine(const QString& text);
    void cyclePort();
    int fillImage(std::int32_t size);
    void requestRestart(TObject* Sender);
    QString announceUpload();
    bool wakeUpBootLoader(TObject* Sender);
    // What to try when the boot loader did not come, by the rescue box's state.
    QString connectionAdvice(bool rescue) const;
    bool awaitRequestByte(TObject* Sender);
    std::uint8_t sendBlock(int k, const QString& snapshot, TObject* Sender);
    void finishTransfer();
    void reportBlockFailure(int n, int k, int reply);
    void releaseIniFile();

    std::unique_ptr<Ui::TForm1> ui;
};

extern TForm1* Form1;
// The configuration object while one is in use, empty otherwise.
extern std::unique_ptr<rtl::TIniFile> IniFile;
// Every byte received from the pump since the upload last emptied it.
extern QString ReceivedText;

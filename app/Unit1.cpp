#include "Unit1.h"

#include "ui_TForm1.h"

#include "rtl/Classes.h"
#include "rtl/Codepage.h"
#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"
#include "rtl/Ticks.h"

#include <QScopeGuard>

#include <algorithm>
#include <climits>
#include <vector>

TForm1* Form1 = nullptr;
std::unique_ptr<rtl::TIniFile> IniFile;
QString ReceivedText;

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr char16_t NAK = 0x15;
constexpr std::uint8_t WAKE_UP = 0x7B;
constexpr std::uint8_t FILL = 0x1A;
constexpr int BLOCK_SIZE = 128;
// The boot loader starts within a minute even when the user has to find
// the reset switch first; past that the pump is not there. Counted in
// attempts, so a loaded machine takes a little longer.
constexpr int WAKE_UP_ATTEMPTS = 600;
// The boot loader takes no image shorter than this.
constexpr std::int32_t MIN_IMAGE_SIZE = 11;

const QByteArray RESTART_REQUEST = QByteArrayLiteral("#100\r");
const QString RESET_ANSWER = QStringLiteral("Resetting...");
const QString SECTION = QStringLiteral("DOSER");
const QString KEY = QStringLiteral("COM");
const QString NOTICE_LINE = QStringLiteral("(c) Zelvaro, zelvaro.example");

// Holds the buttons off while an upload or Apply waits: their clicks would
// otherwise run inside the wait and change the port or the image under it.
class BusyGuard {
public:
    explicit BusyGuard(TForm1& form)
        : buttons_{form.CornerButton1, form.CornerButton2, form.CornerButton3, form.Button1,
                   form.Button2,       form.Button3,       form.Button4} {
        for (auto* b : buttons_) {
            wasEnabled_.push_back(b->isEnabled());
            b->setEnabled(false);
        }
    }
    ~BusyGuard() {
        for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setEnabled(wasEnabled_[i]);
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    std::vector<QPushButton*> buttons_;
    std::vector<bool> wasEnabled_;
};

}  // namespace

TForm1::TForm1() : ui(std::make_unique<Ui::TForm1>()) {}

TForm1::~TForm1() = default;

void TForm1::LoadLayout() {
    ui->setupUi(this);
    HeaderToolBar = ui->HeaderToolBar;
    ToolBarLabel = ui->ToolBarLabel;
    TabControl1 = ui->TabControl1;
    TabItem1 = ui->TabItem1;
    TabItem2 = ui->TabItem2;
    CornerButton1 = ui->CornerButton1;
    OpenDialog1 = ui->OpenDialog1;
    Memo1 = ui->Memo1;
    CornerButton2 = ui->CornerButton2;
    Label1 = ui->Label1;
    CornerButton3 = ui->CornerButton3;
    ComboEdit1 = ui->ComboEdit1;
    CheckBox1 = ui->CheckBox1;
    CornerButton4 = ui->CornerButton4;
    Image1 = ui->Image1;
    Label2 = ui->Label2;
    Label3 = ui->Label3;
    Label4 = ui->Label4;
    TrackBar1 = ui->TrackBar1;
    Button1 = ui->Button1;
    Button2 = ui->Button2;
    Button3 = ui->Button3;
    Button4 = ui->Button4;
    Label5 = ui->Label5;
    Label6 = ui->Label6;
    // Fixed size, and a title bar with a close control only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(281, 455);
    bindHandlers();
}

void TForm1::bindHandlers() {
    using framework::OnClick;
    OnClick(CornerButton1, this, &TForm1::CornerButton1Click);
    OnClick(CornerButton2, this, &TForm1::CornerButton2Click);
    OnClick(CornerButton3, this, &TForm1::CornerButton3Click);
    OnClick(CornerButton4, this, &TForm1::CornerButton4Click);
    OnClick(Button1, this, &TForm1::Button1Click);
    OnClick(Button2, this, &TForm1::Button2Click);
    OnClick(Button3, this, &TForm1::Button3Click);
    OnClick(Button4, this, &TForm1::Button4Click);
}

void TForm1::ApplyMacintoshVariant() {
    setAutoFillBackground(true);
    QPalette slate = palette();
    slate.setColor(QPalette::Window, QColor(112, 128, 144));
    setPalette(slate);
    // The logo fills the whole tool bar.
    Image1->setGeometry(HeaderToolBar->rect());
    // The log's right anchor changes nothing in a window of fixed size.
    CornerButton2->SetEnabled(false);
}

// ---- waits and received text

void TForm1::uDelay(std::uint32_t Num) {
    if (Num == 0) return;
    rtl::SleepNanoseconds(static_cast<std::uint64_t>(Num) * Num);
}

void TForm1::Delay(std::uint32_t Num) {
    const std::uint32_t start = rtl::GetTickCount();
    framework::Application->ProcessMessages();
    for (;;) {
        // Measured after each pass, so a slow pass shortens the sleep
        // instead of adding to it.
        const std::uint32_t elapsed = rtl::GetTickCount() - start;  // unsigned: survives the wrap
        if (elapsed >= Num) return;
        // Sleeps until an event or the deadline instead of polling.
        framework::Application->ProcessMessages(static_cast<int>(std::min<std::uint32_t>(Num - elapsed, INT_MAX)));
    }
}

void TForm1::SerialPort1RxChar(TObject*) {
    const QByteArray bytes = SerialPort1.ReadAnsiString();
    ReceivedText += rtl::DecodeAnsi(bytes);
}

void TForm1::appendToLastLine(const QString& text) { Memo1->SetText(Memo1->Text() + text); }

// ---- start-up and configuration

void TForm1::FormCreate(TObject* Sender) {
    SetCaption(QStringLiteral("Firmware Uploader, ver.2.1"));
    {
        OpenIniFile(Sender);
        // Released at the end of this block without writing, also when a step fails.
        const auto release = qScopeGuard([] { IniFile.reset(); });
        SerialPort1.SetDeviceName(IniFile->ReadString(SECTION, KEY, QStringLiteral("/dev/tty.OndrixDoser-SPPDev")));
        SerialPort1.SetBaudRate(serial::TSerialPort::br19200);
        SerialPort1.SetParity(serial::TSerialPort::paNone);
        SerialPort1.SetStopBits(serial::TSerialPort::sb1);
        SerialPort1.SetDataBits(serial::TSerialPort::db8);
        TabControl1->SetActiveTab(TabItem1);
        ComboEdit1->Items().Clear();
        const QStringList ports =
            rtl::GetFiles(rtl::DeviceFolder(), QStringLiteral("cu.*"), rtl::TSearchOption::soAllDirectories);
        for (const QString& path : ports) ComboEdit1->Items().Add(path);
        ComboEdit1->SetText(IniFile->ReadString(SECTION, KEY, QStringLiteral("/dev/cu.usbserial-A901S44C")));
    }
    ReceivedText.clear();
    Memo1->Lines().Add(QStringLiteral("Firmware Uploader ver.2.1"));
    Memo1->Lines().Add(NOTICE_LINE);
    Memo1->Lines().Add(QString());
    Memo1->Lines().Add(QStringLiteral("Please choose Open file to load firmware and upload device."));
}

void TForm1::OpenIniFile(TObject*) {
    IniFile.reset();
    IniFile = std::make_unique<rtl::TIniFile>(rtl::HomeFolder() + QStringLiteral("/zelvdev.conf"));
}

void TForm1::releaseIniFile() {
    // The global is empty from here on, also when writing fails.
    std::unique_ptr<rtl::TIniFile> object = std::move(IniFile);
    if (object && object->Modified()) object->UpdateFile();
}

void TForm1::CornerButton3Click(TObject* Sender) {
    BusyGuard busy(*this);
    if (ComboEdit1->ItemIndex() == -1) ComboEdit1->SetItemIndex(0);
    // Refused before the port or the file changes: a pasted line break would
    // split the entry in the file, and a NUL at either end would be trimmed
    // off at the next start, which would then open another device.
    const QString text = ComboEdit1->Text();
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        throw rtl::EArgumentException(QStringLiteral("A device path cannot contain a line break"));
    if (text.contains(QChar(u'\0')))
        throw rtl::EArgumentException(QStringLiteral("A device path cannot contain a NUL character"));
    if (SerialPort1.Active()) SerialPort1.SetActive(false);
    SerialPort1.SetDeviceName(ComboEdit1->Text());
    OpenIniFile(Sender);
    IniFile->WriteString(SECTION, KEY, SerialPort1.DeviceName());
    releaseIniFile();
    Delay(1000);
    SerialPort1.SetActive(true);
}

// ---- loading an image

void TForm1::CornerButton1Click(TObject*) {
    if (!OpenDialog1->Execute()) return;
    LoadImage(OpenDialog1->FileName());
}

void TForm1::LoadImage(const QString& fileName) {
    // The name changes only together with the bytes, so that the upload's
    // "Used file - " line never names a file whose bytes it is not sending.
    rtl::TFileStream stream(fileName);
    const qint64 size = stream.Size();
    if (size >= kImageLimit)
        throw rtl::EFileTooLarge(QStringLiteral("The file \"%1\" holds %2 bytes, but a firmware image must be "
                                                "smaller than %3 bytes")
                                     .arg(fileName)
                                     .arg(size)
                                     .arg(kImageLimit));
    // Read aside first, so a failed read leaves the earlier image whole.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    qint64 got = 0;
    while (got < size) {
        const qint64 n = stream.Read(bytes.data() + got, size - got);
        if (n <= 0) break;
        got += n;
    }
    if (got < size)
        throw rtl::EReadError(QStringLiteral("Cannot read file \"%1\": only %2 of %3 bytes could be read")
                                  .arg(fileName)
                                  .arg(got)
                                  .arg(size));
    std::copy(bytes.begin(), bytes.end(), FileBuffer.begin());
    FileSize = static_cast<std::int32_t>(size);
    AFileName = fileName;
    Memo1->Lines().Clear();
    Memo1->SetText(QStringLiteral("Firmware file loaded.\r\nProgram size: ") + QString::number(FileSize) +
                   QStringLiteral(" bytes.") + QStringLiteral("\r\n") +
                   QStringLiteral("Now push Update button to write Firmware into Zelvaro Doser memory."));
    CornerButton2->SetEnabled(true);
}

// ---- the upload

void TForm1::CornerButton2Click(TObject* Sender) {
    const std::int32_t size = FileSize;
    if (size == 0) return;
    BusyGuard busy(*this);
    cyclePort();
    const int blocks = fillImage(size);
    Memo1->Lines().Clear();
    if (!CheckBox1->IsChecked()) requestRestart(Sender);
    const QString snapshot = announceUpload();
    if (!wakeUpBootLoader(Sender)) return;
    const bool requestSeen = awaitRequestByte(Sender);
    appendToLastLine(QStringLiteral("OK"));
    const bool rescue = CheckBox1->IsChecked();
    // The short file wins: no answer from the pump would make it fit.
    if (size < MIN_IMAGE_SIZE) {
        Memo1->Lines().Add(QStringLiteral("The firmware was not written: the file is %1 %2, too small to be a "
                                          "firmware image.")
                               .arg(size)
                               .arg(size == 1 ? QStringLiteral("byte") : QStringLiteral("bytes")));
        return;
    }
    if (!(requestSeen || rescue)) {
        Memo1->Lines().Add(QStringLiteral("The firmware was not written: the device did not ask for it. ") +
                           connectionAdvice(rescue));
        return;
    }

    ReceivedText.clear();
    Delay(10);
    SerialPort1.WriteByte(SOH);
    TrackBar1->SetMinimum(0);
    TrackBar1->SetMaximum(static_cast<float>(size));
    for (int k = 1; k <= blocks; ++k) {
        const std::uint8_t reply = sendBlock(k, snapshot, Sender);
        if (reply != ACK) {
            reportBlockFailure(static_cast<std::uint8_t>(k), k, reply);
            return;
        }
    }
    finishTransfer();
}

void TForm1::cyclePort() {
    if (SerialPort1.Active()) SerialPort1.SetActive(false);
    Delay(500);
    if (!SerialPort1.Active()) SerialPort1.SetActive(true);
    Delay(500);
}

int TForm1::fillImage(std::int32_t size) {
    // The loaders keep images below the limit; anything else would write
    // the fill past the buffer.
    if (size < 0 || size >= kImageLimit)
        throw rtl::EFileTooLarge(QStringLiteral("A firmware image must be smaller than %1 bytes").arg(kImageLimit));
    const int fill = BLOCK_SIZE - size % BLOCK_SIZE;  // 1 to 128, never 0
    std::fill_n(FileBuffer.begin() + size, fill, FILL);
    return size / BLOCK_SIZE + 1;
}

void TForm1::requestRestart(TObject* Sender) {
    Memo1->Lines().Add(QStringLiteral("Sending RESET request to communication port... ") + SerialPort1.DeviceName());
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SerialPort1.WriteAnsiString(RESTART_REQUEST);
        Delay(300);
        SerialPort1RxChar(Sender);
        Delay(100);
        appendToLastLine(QStringLiteral("."));
        if (ReceivedText.startsWith(RESET_ANSWER)) break;
    }
}

QString TForm1::announceUpload() {
    ReceivedText.clear();
    Delay(10);
    Memo1->Lines().Clear();
    Memo1->Lines().Add(QStringLiteral("Device resetted"));
    Memo1->Lines().Add(QStringLiteral("firmware update in progress..."));
    Memo1->Lines().Add(QStringLiteral("Used file - ") + rtl::ExtractFileName(AFileName));
    Memo1->Lines().Add(QStringLiteral("Please wait..."));
    return Memo1->Text();
}

bool TForm1::wakeUpBootLoader(TObject* Sender) {
    for (int attempt = 1; attempt <= WAKE_UP_ATTEMPTS; ++attempt) {
        SerialPort1.WriteByte(WAKE_UP);
        Delay(100);
        SerialPort1RxChar(Sender);
        appendToLastLine(QStringLiteral("."));
        if (!ReceivedText.isEmpty()) return true;
    }
    Memo1->Lines().Add(QStringLiteral("The firmware was not written: the device did not answer within about a "
                                      "minute. ") +
                       connectionAdvice(CheckBox1->IsChecked()));
    return false;
}

QString TForm1::connectionAdvice(bool rescue) const {
    // With the box ticked already, the boot loader only waits for the Reset switch.
    const QString next = rescue ? QStringLiteral("push Update again and then the Reset switch on the device.")
                                : QStringLiteral("or tick \"Rescue mode\", push Update and then the Reset switch "
                                                 "on the device.");
    return QStringLiteral("Check that it is switched on and connected to %1, ").arg(SerialPort1.DeviceName()) + next;
}

bool TForm1::awaitRequestByte(TObject* Sender) {
    for (int poll = 1; poll <= 10; ++poll) {
        SerialPort1RxChar(Sender);
        Delay(100);
        bool seen = false;
        if (!ReceivedText.isEmpty()) {
            seen = ReceivedText[0].unicode() == NAK || (ReceivedText.size() > 1 && ReceivedText[1].unicode() == NAK);
            if (!seen) ReceivedText.clear();
        }
        appendToLastLine(QStringLiteral("."));
        if (seen) return true;
    }
    return false;
}

std::uint8_t TForm1::sendBlock(int k, const QString& snapshot, TObject* Sender) {
    const auto n = static_cast<std::uint8_t>(k);  // wraps to 0 after 255
    if (k >= 2) SerialPort1.WriteByte(SOH);
    SerialPort1.WriteByte(n);
    Delay(10);
    SerialPort1.WriteByte(static_cast<std::uint8_t>(0xFF - n));
    Delay(10);
    std::uint32_t sum = 0;
    for (int i = (k - 1) * BLOCK_SIZE; i < k * BLOCK_SIZE; ++i) {
        uDelay(500);
        SerialPort1.WriteByte(FileBuffer[static_cast<std::size_t>(i)]);
        sum += FileBuffer[static_cast<std::size_t>(i)];
        TrackBar1->SetValue(static_cast<float>(i));
    }
    Memo1->SetText(snapshot + QStringLiteral("\r\rWrite: ") + QString::number(k * BLOCK_SIZE) + QStringLiteral(" bytes"));
    ReceivedText.clear();
    // Whatever came before the checksum cannot answer it: a stray ACK left
    // there would pass a refused block.
    SerialPort1.ReadAnsiString();
    SerialPort1.WriteByte(static_cast<std::uint8_t>(sum % 256));
    Delay(120);
    for (int poll = 1; poll <= 10; ++poll) {
        Delay(10);
        SerialPort1RxChar(Sender);
        if (!ReceivedText.isEmpty()) break;
    }
    return ReceivedText.isEmpty() ? 0 : static_cast<std::uint8_t>(ReceivedText[0].unicode() & 0xFF);
}

void TForm1::finishTransfer() {
    SerialPort1.WriteByte(EOT);
    Memo1->Lines().Clear();
    Memo1->Lines().Add(QStringLiteral("Saving configuration..."));
    Delay(3000);
    Memo1->Lines().Add(QString());
    Memo1->Lines().Add(QString());
    Memo1->Lines().Add(QStringLiteral("Firmware updated"));
    TrackBar1->SetValue(0);
}

void TForm1::reportBlockFailure(int n, int k, int reply) {
    Memo1->Lines().Clear();
    Memo1->Lines().Add(QStringLiteral("%1 %2 %3 CRC ERROR").arg(n).arg(k).arg(reply));
    Memo1->Lines().Add(QStringLiteral("\rThere is problem with Device firmware upload. Please use \"Rescue mode\" "
                                      "check option, than push Update button and push Reset switch on device "
                                      "to optional rescue upload process."));
    Delay(200);
    SerialPort1.WriteAnsiString(RESTART_REQUEST);
}

// ---- closing and calibration

void TForm1::CornerButton4Click(TObject*) { Close(); }

void TForm1::Button1Click(TObject*) { SerialPort1.WriteAnsiString(QByteArrayLiteral("#150\r")); }
void TForm1::Button2Click(TObject*) { SerialPort1.WriteAnsiString(QByteArrayLiteral("#151\r")); }
void TForm1::Button3Click(TObject*) { SerialPort1.WriteAnsiString(QByteArrayLiteral("#152\r")); }
void TForm1::Button4Click(TObject*) { SerialPort1.WriteAnsiString(QByteArrayLiteral("#153\r")); }

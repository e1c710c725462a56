/*
 * Lists the firmware files of the Public folder and hands the chosen one to the main window. Each
 * showing rebuilds the list. Open and a double-click both go to Form1's LoadImage, and Cancel
 * clears the main window's file name. Either button hides the window, but Open does so only after
 * the load returns.
 */
#include "Unit2.h"

#include "Unit1.h"
#include "ui_TForm2.h"

#include "rtl/IOUtils.h"

TForm2* Form2 = nullptr;

TForm2::TForm2() : ui(std::make_unique<Ui::TForm2>()) {}

TForm2::~TForm2() = default;

void TForm2::LoadLayout() {
    ui->setupUi(this);
    CornerButton1 = ui->CornerButton1;
    CornerButton2 = ui->CornerButton2;
    ListBox1 = ui->ListBox1;
    Label1 = ui->Label1;
    setFixedSize(309, 455);
    framework::OnClick(CornerButton1, this, &TForm2::CornerButton1Click);
    framework::OnClick(CornerButton2, this, &TForm2::CornerButton2Click);
    connect(ListBox1, &framework::TListBox::dblClicked, this,
            [this] { framework::Guarded([this] { ListBox1DblClick(ListBox1); }); });
}

void TForm2::ApplyMacintoshVariant() {
    CornerButton2->move(208, CornerButton2->y());
    ListBox1->resize(273, ListBox1->height());
}

void TForm2::FormShow(TObject*) {
    LoadFileList(ListBox1->Items(), rtl::PublicFolder(), QStringLiteral("*.bin"));
}

void TForm2::LoadFileList(framework::TStrings& aFiles, const QString& sPath, const QString& sMask) {
    aFiles.Clear();
    const QStringList paths = rtl::GetFiles(rtl::IncludeTrailingPathDelimiter(sPath), sMask,
                                            rtl::TSearchOption::soTopDirectoryOnly);
    // Only the bare names are listed, so Open must join the folder back on.
    for (const QString& path : paths) aFiles.Add(rtl::ExtractFileName(path));
}

void TForm2::CornerButton2Click(TObject*) {
    // Nothing to open until an entry is chosen; the window stays up.
    const std::optional<QString> entry = ListBox1->Selected();
    if (!entry) return;
    Form1->LoadImage(rtl::PublicFolder() + QLatin1Char('/') + *entry);
    // Not reached when LoadImage throws, so a refused file leaves the chooser up.
    Hide();
}

void TForm2::ListBox1DblClick(TObject* Sender) { CornerButton2Click(Sender); }

void TForm2::CornerButton1Click(TObject*) {
    Form1->AFileName.clear();
    Hide();
}

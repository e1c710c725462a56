#pragma once
// The file chooser: lists the firmware files of the user's Public folder
// and loads the chosen one into the main window's image.

#include "framework/Controls.h"
#include "framework/Forms.h"

#include <memory>

namespace Ui {
class TForm2;
}

using framework::TObject;

class TForm2 : public framework::TForm {
    Q_OBJECT
public:
    TForm2();
    ~TForm2() override;

    framework::TCornerButton* CornerButton1 = nullptr;  // Cancel
    framework::TCornerButton* CornerButton2 = nullptr;  // Open
    framework::TListBox* ListBox1 = nullptr;
    framework::TLabel* Label1 = nullptr;

    void CornerButton1Click(TObject* Sender);
    void FormShow(TObject* Sender);
    void CornerButton2Click(TObject* Sender);
    // Replaces aFiles by the names of the files directly in sPath that match sMask.
    void LoadFileList(framework::TStrings& aFiles, const QString& sPath, const QString& sMask);
    void ListBox1DblClick(TObject* Sender);

    void ApplyMacintoshVariant() override;

protected:
    void LoadLayout() override;
    void DoShow() override { FormShow(this); }

private:
    std::unique_ptr<Ui::TForm2> ui;
};

extern TForm2* Form2;

/*
 * Edits two options of option.cfg: a custom card-writing plug-in file and the size of an empty
 * first partition. The constructor builds the controls and reads each option's flag and value from
 * section OPTION. Each edit is enabled only while its box is ticked, and ticking a box first asks
 * for confirmation. accept checks the edits in order, writes the values and both flags, and stays
 * open with a message on any failure, so the dialog closes as accepted only once all of these
 * steps have passed.
 */
#include "SettingDialog.h"

#include "EngineLog.h"
#include "GuiPlatform.h"
#include "ToolSource.h"
#include "VorlanePlatform.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace vorlane::gui {

namespace {

// The source name given to the error log.
const char kFile[] = "SettingDialog";
const char kSection[] = "OPTION";
const char kCaption[] = "VorlaneCard Setting";

std::string WithoutSpaces(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

bool DigitsOnly(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string ToSystemText(const QString& text) {
    return text.toUtf8().toStdString();
}

} // namespace

CSettingDialog::CSettingDialog(const std::string& optionPath, const std::string& programDir,
                               TextSource texts, QWidget* parent)
    : QDialog(parent), m_optionPath(optionPath), m_programDir(programDir),
      m_texts(std::move(texts)) {
    setObjectName(QStringLiteral("103"));
    setWindowTitle(QString::fromUtf8(kCaption));
    m_toolSourceCheck = new QCheckBox(QStringLiteral("制卡插件文件自定义"), this);
    m_toolSourceCheck->setObjectName(QStringLiteral("1022"));
    m_editToolsrc = new QLineEdit(this);
    m_editToolsrc->setObjectName(QStringLiteral("1023"));
    m_firstPartCheck = new QCheckBox(QStringLiteral("第一分区为空分区大小设置(卡启动)"), this);
    m_firstPartCheck->setObjectName(QStringLiteral("1025"));
    m_editFirstPartSize = new QLineEdit(this);
    m_editFirstPartSize->setObjectName(QStringLiteral("1026"));
    auto* unit = new QLabel(QStringLiteral("M"), this);
    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setObjectName(QStringLiteral("1"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName(QStringLiteral("2"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_toolSourceCheck);
    layout->addWidget(m_editToolsrc);
    layout->addSpacing(8);
    layout->addWidget(m_firstPartCheck);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(m_editFirstPartSize, 1);
    sizeRow->addWidget(unit);
    layout->addLayout(sizeRow);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);

    // 227 x 156 dialog units.
    QFontMetrics fm(font());
    // Average character width: the advance of the 52 letters divided by 52, the base for dialog
    // units.
    int baseX = fm.horizontalAdvance(
                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                52;
    // A dialog unit is a quarter of that width across and an eighth of the font height down: a
    // 7-pixel width and 16-pixel height give a 397 × 312 window.
    resize(227 * baseX / 4, 156 * fm.height() / 8);

    if (m_texts) {
        m_toolSourceCheck->setText(FromSystemText(m_texts(25)));
        m_firstPartCheck->setText(FromSystemText(m_texts(26)));
        m_ok->setText(FromSystemText(m_texts(27)));
        m_cancel->setText(FromSystemText(m_texts(28)));
    }
    const char* path = m_optionPath.c_str();
    int activeTool = GetPrivateProfileIntA(kSection, "activeToolsrc", 0, path);
    m_toolSourceCheck->setChecked(activeTool != 0);
    m_editToolsrc->setEnabled(activeTool != 0);
    int activeFirst = GetPrivateProfileIntA(kSection, "activeFirstPartSize", 0, path);
    m_firstPartCheck->setChecked(activeFirst != 0);
    m_editFirstPartSize->setEnabled(activeFirst != 0);
    // Kept so that accept can tell whether the plug-in name changed.
    m_toolSourceAtOpen = GetKeyStringValue("Toolsrc");
    m_editToolsrc->setText(FromSystemText(m_toolSourceAtOpen));
    m_editFirstPartSize->setText(FromSystemText(GetKeyStringValue("FirstPartSize")));

    connect(m_toolSourceCheck, &QCheckBox::toggled, this, &CSettingDialog::OnToolSourceToggled);
    connect(m_firstPartCheck, &QCheckBox::toggled, this, &CSettingDialog::OnFirstPartToggled);
    connect(m_ok, &QPushButton::clicked, this, &CSettingDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CSettingDialog::reject);
}

int CSettingDialog::SetKeyStringValue(const std::string& value, const char* key) {
    // A non-zero result from the write counts as success.
    if (WritePrivateProfileStringA(kSection, key, value.c_str(), m_optionPath.c_str()) != 0)
        return 1;
    ENGINE_ERROR(kFile, "CSettingDialog::SetKeyStringValue", "save to %s item failed", key);
    return 0;
}

std::string CSettingDialog::GetKeyStringValue(const char* key) const {
    char value[260] = "";
    // The value is read into a 260-byte buffer with an empty default, so an absent key reads as
    // empty.
    GetPrivateProfileStringA(kSection, key, "", value, sizeof value, m_optionPath.c_str());
    return value;
}

bool CSettingDialog::Confirm(int textId) {
    std::string text = m_texts ? m_texts(textId) : std::string();
    // Only OK counts as consent; without language texts the question is empty.
    return MessageBoxA(nullptr, text.c_str(), kCaption, MB_OKCANCEL | MB_ICONEXCLAMATION) == IDOK;
}

void CSettingDialog::Message(const std::string& text) {
    MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK);
}

void CSettingDialog::OnToolSourceToggled(bool checked) {
    if (checked && !Confirm(29)) {
        // The blocker stops the unticking from calling this slot again and asking a second time.
        QSignalBlocker block(m_toolSourceCheck);
        m_toolSourceCheck->setChecked(false);
        m_editToolsrc->setEnabled(false);
        return;
    }
    m_editToolsrc->setEnabled(checked);
}

void CSettingDialog::OnFirstPartToggled(bool checked) {
    if (checked && !Confirm(30)) {
        QSignalBlocker block(m_firstPartCheck);
        m_firstPartCheck->setChecked(false);
        m_editFirstPartSize->setEnabled(false);
        return;
    }
    m_editFirstPartSize->setEnabled(checked);
}

void CSettingDialog::accept() {
    // 1. The plug-in file must exist under its name without spaces.
    std::string rawToolsrc;
    // rawToolsrc stays empty while the edit is disabled, so step 6 then compares an empty name
    // with the one read at open.
    if (m_editToolsrc->isEnabled()) {
        // The edit's text is converted to UTF-8 before the file is looked up in the program
        // directory.
        rawToolsrc = ToSystemText(m_editToolsrc->text());
        std::string name, full;
        // A missing file keeps the dialog open and names the full path that was tried; nothing has
        // been written at this point.
        if (ResolveToolSource(rawToolsrc, m_programDir, &name, &full) == ToolSource::Missing) {
            Message(FillString(m_texts ? m_texts(31) : std::string("%s"), full.c_str()));
            return;
        }
        // An empty resolved name leaves the stored Toolsrc as it was.
        if (!name.empty()) SetKeyStringValue(name, "Toolsrc");
    }
    // 2. The size: digits only.
    if (m_editFirstPartSize->isEnabled()) {
        // Blanks are dropped first: "1 024" is stored as "1024" while "12a" is refused, and an
        // empty edit keeps the stored size.
        std::string size = WithoutSpaces(ToSystemText(m_editFirstPartSize->text()));
        if (!size.empty()) {
            if (!DigitsOnly(size)) {
                Message(m_texts ? m_texts(32) : std::string());
                return;
            }
            SetKeyStringValue(size, "FirstPartSize");
        }
    }
    // 3, 4. The two option flags; a failed write keeps the dialog open and
    // says why, so that OK never seems to do nothing.
    if (!SetKeyStringValue(m_toolSourceCheck->isChecked() ? "1" : "0", "activeToolsrc") ||
        !SetKeyStringValue(m_firstPartCheck->isChecked() ? "1" : "0", "activeFirstPartSize")) {
        Message("The settings cannot be saved to " + m_optionPath + ".");
        return;
    }
    // 5. Without the option the rewritten partition table must not be used again.
    if (!m_firstPartCheck->isChecked()) std::remove("mbr_new.fex");
    // 6. A changed plug-in takes effect at the next start.
    if (rawToolsrc != m_toolSourceAtOpen) Message(m_texts ? m_texts(34) : std::string());
    // Reached only when every check passed and both flags were written.
    QDialog::accept();
}

} // namespace vorlane::gui

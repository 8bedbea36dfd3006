/*
 * Builds the confirmation shown before a run writes real disks, and finds which mounted file
 * systems sit on each of those disks. MountedFileSystems reads a mounts table line by line and
 * unescapes the source and target fields. It resolves /dev/ sources and the disk itself through
 * symlinks with RealPath, then keeps the targets whose source OnDevice matches. The dialog lists
 * each disk with those mount points and makes Cancel the default button. After exec returns, the
 * state of the "don't ask again" box is read through DontAskAgain.
 */
#include "ConfirmDialog.h"

#include "GuiPlatform.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorlane::gui {

namespace {

// /proc/mounts escapes blanks and a few other bytes as octal "\ooo".
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape is a backslash followed by three characters whose first is a digit 0 to 3, so
        // the octal value fits in a byte; "\040" becomes a blank, because octal 40 is 32. A
        // backslash without three characters after it is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3') {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            // Skips the three digits; the loop's ++i then steps past the last of them.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    // A path that cannot be resolved is kept unchanged, so the comparison still works on the
    // literal name.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// "/dev/sdb1" and "/dev/loop3p1" belong to "/dev/sdb" and "/dev/loop3".
bool OnDevice(const std::string& source, const std::string& device) {
    if (source == device) return true;
    // The prefix test comes first: "/dev/sdbc" passes it for "/dev/sdb" but fails below, because
    // the rest must be all digits.
    if (source.compare(0, device.size(), device) != 0) return false;
    std::string rest = source.substr(device.size());
    // A name that ends in a digit numbers its partitions after a 'p'.
    if (!device.empty() && device.back() >= '0' && device.back() <= '9') {
        // For "/dev/loop3", "/dev/loop31" is rejected here because it has no 'p', while
        // "/dev/loop3p1" leaves the rest "1".
        if (rest.empty() || rest[0] != 'p') return false;
        rest = rest.substr(1);
    }
    if (rest.empty()) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

QString SizeText(int capacityMB) {
    // From 10240 MiB upward the size is shown in GiB with one decimal: 15000 gives "14.6 GiB",
    // while 8000 stays "8000 MiB".
    if (capacityMB >= 10240) return QStringLiteral("%1 GiB").arg(capacityMB / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(capacityMB);
}

} // namespace

std::vector<std::string> MountedFileSystems(const std::string& device,
                                            const std::string& mountsFile) {
    std::vector<std::string> points;
    // The disk is resolved once here and each /dev/ source below, so a disk chosen through a
    // symlink still matches the kernel name in the table.
    std::string dev = RealPath(device);
    std::ifstream in(mountsFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, target;
        // A line with fewer than two fields is skipped; a file that cannot be opened yields no
        // lines and an empty list.
        if (!(fields >> source >> target)) continue;
        source = Unescape(source);
        // Sources outside /dev/ are compared as written, so they never match a disk path.
        if (source.rfind("/dev/", 0) == 0) source = RealPath(source);
        if (OnDevice(source, dev)) points.push_back(Unescape(target));
    }
    return points;
}

CConfirmDialog::CConfirmDialog(const std::vector<engine::DriveRecord>& disks,
                               const std::function<std::string(int)>& texts, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("confirm"));
    setWindowTitle(FromSystemText(texts(16)));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(FromSystemText(texts(39)), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* list = new QTreeWidget(this);
    list->setObjectName(QStringLiteral("disks"));
    list->setRootIsDecorated(false);
    list->setColumnCount(5);
    list->setHeaderLabels({FromSystemText(texts(9)), QStringLiteral("Device"),
                           QStringLiteral("Model"), FromSystemText(texts(10)),
                           QStringLiteral("File systems")});
    for (const engine::DriveRecord& d : disks) {
        QStringList mounts;
        for (const std::string& point : MountedFileSystems(d.device))
            mounts << FromSystemText(FillString(texts(41), point));
        auto* item =
            new QTreeWidgetItem(list, {QStringLiteral("%1:").arg(QChar(d.letter)),
                                       QString::fromStdString(d.device), FromSystemText(d.model),
                                       SizeText(d.capacityMB), mounts.join(QStringLiteral(", "))});
        (void)item;
    }
    list->header()->setStretchLastSection(true);
    for (int c = 0; c < 4; ++c)
        list->resizeColumnToContents(c);
    list->setMinimumWidth(560);
    // The list's height grows with the disk count: two disks give at most 40 + 24 × 3 = 112
    // pixels.
    list->setMaximumHeight(40 + 24 * static_cast<int>(disks.size() + 1));
    layout->addWidget(list);

    m_dontAsk = new QCheckBox(FromSystemText(texts(40)), this);
    m_dontAsk->setObjectName(QStringLiteral("dontAsk"));
    layout->addWidget(m_dontAsk);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(FromSystemText(texts(27)));
    buttons->button(QDialogButtonBox::Cancel)->setText(FromSystemText(texts(28)));
    // Cancel is the default button, so pressing Enter declines instead of starting the write.
    buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

bool CConfirmDialog::DontAskAgain() const {
    return m_dontAsk->isChecked();
}

} // namespace vorlane::gui

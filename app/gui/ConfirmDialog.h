// The confirmation before a run writes block devices: one dialog lists every
// real disk of the run (letter, device, model, size, the mounted file
// systems that will be unmounted) and asks once. Virtual cards need none.
#pragma once

#include "BurnEngine.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;

namespace vorlane::gui {

// Mount points of the file systems on `device` or its partitions
// ("/dev/sdb" covers "/dev/sdb1", "/dev/loop3" covers "/dev/loop3p1"),
// read from `mountsFile` (/proc/self/mounts format).
std::vector<std::string> MountedFileSystems(const std::string& device,
                                            const std::string& mountsFile = "/proc/self/mounts");

class CConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    // `texts` gives the language texts by id; `disks` are the block devices.
    CConfirmDialog(const std::vector<engine::DriveRecord>& disks,
                   const std::function<std::string(int)>& texts, QWidget* parent = nullptr);
    // "Don't ask again" was ticked.
    bool DontAskAgain() const;

  private:
    QCheckBox* m_dontAsk;
};

} // namespace vorlane::gui

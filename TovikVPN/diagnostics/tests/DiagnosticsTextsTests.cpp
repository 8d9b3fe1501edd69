// The user texts of the logs and the diagnostics archive: English as keys,
// each with its Turkish entry in the application's table.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include "TovikVPN/diagnostics/DiagnosticsArchive.hpp"
#include "TovikVPN/logs/LogSources.hpp"

namespace tovik {
namespace {

std::vector<std::string> everyText() {
  return {DiagnosticsError("zip failed: x").localizedDescription(),
          *LogSources::helperNotice({LogAccess::State::unreadable, EACCES})};
}

TEST(DiagnosticsTexts, EveryTextHasATurkishEntry) {
  int argc = 1;
  char name[] = "tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  EXPECT_EQ(everyText(), (std::vector<std::string>{"The file couldn’t be saved.",
                                                   "The helper’s log cannot be read, so its events are missing. "
                                                   "Members of the group “adm” may read it."}));
  QTranslator turkish;
  ASSERT_TRUE(
      turkish.load(QString::fromStdString(std::string(TOVIK_BINARY_DIR) + "/share/translations/tovikvpn_tr.qm")));
  QCoreApplication::installTranslator(&turkish);
  EXPECT_EQ(everyText(), (std::vector<std::string>{"Dosya kaydedilemedi.",
                                                   "Yardımcı programın günlüğü okunamıyor, bu yüzden olayları eksik. "
                                                   "“adm” grubunun üyeleri onu okuyabilir."}));
  QCoreApplication::removeTranslator(&turkish);
}

}  // namespace
}  // namespace tovik

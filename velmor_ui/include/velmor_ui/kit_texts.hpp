#pragma once
// The few texts the toolkit itself shows (tooltips of its own buttons). The application hands the
// localised ones over once; until then they are English. Controls never look texts up otherwise.

#include <string>

namespace velmor::ui {

struct KitTexts {
  std::string moreOptions = "More options";
  std::string close = "Close";
};

[[nodiscard]] const KitTexts& kitTexts() noexcept;
void setKitTexts(KitTexts texts);

}  // namespace velmor::ui

#pragma once
// Files dragged onto a window: a drop target registered for a window receives Qt's drag events
// on it as DragEnter, DragOver, DragLeave and Drop, with the cursor as a physical screen point and
// the effects the source offers; the effect it sets decides the cursor (copy or no drop) and
// whether the drop is taken.
//
// Reference counting: the registration holds one reference until `RevokeDragDrop` or the
// window's end. Everything runs on the GUI thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <velmor_com/hresult.hpp>
#include <velmor_win32/win32.hpp>

class QMimeData;

namespace velmor::shell {

using com::HRESULT;

inline constexpr std::uint32_t DROPEFFECT_NONE = 0;
inline constexpr std::uint32_t DROPEFFECT_COPY = 1;
inline constexpr std::uint32_t DROPEFFECT_MOVE = 2;
inline constexpr std::uint32_t DROPEFFECT_LINK = 4;

// The dragged data; null for a drag that carries nothing.
using DataObject = const QMimeData*;

class IDropTarget {
 public:
  virtual std::uint32_t AddRef() noexcept = 0;
  virtual std::uint32_t Release() noexcept = 0;
  // `effect` holds the offered effects on entry and the chosen one on return.
  virtual HRESULT DragEnter(DataObject data, std::uint32_t keyState, win32::POINT point, std::uint32_t* effect) = 0;
  virtual HRESULT DragOver(std::uint32_t keyState, win32::POINT point, std::uint32_t* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(DataObject data, std::uint32_t keyState, win32::POINT point, std::uint32_t* effect) = 0;

 protected:
  ~IDropTarget() = default;
};

// Fails for a window that is gone, a null target or a window that already has one.
HRESULT RegisterDragDrop(win32::HWND window, IDropTarget* target);
HRESULT RevokeDragDrop(win32::HWND window);

// The dragged files' paths (UTF-8), as a shell drop lists them: each URL must name an existing
// local file, links followed, that is not a folder; otherwise the list is empty.
[[nodiscard]] std::vector<std::string> droppedFiles(DataObject data);

}  // namespace velmor::shell

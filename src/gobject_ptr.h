// Ownership of the GLib objects that GMime hands out: one reference,
// dropped when the holder goes.
#ifndef GOBJECT_PTR_H_
#define GOBJECT_PTR_H_

#include <glib-object.h>

#include <memory>

namespace mailside {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace mailside

#endif  // GOBJECT_PTR_H_

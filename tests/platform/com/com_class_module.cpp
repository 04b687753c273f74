// A shared library that registers a COM class from a static initialiser, loaded by com_test.
#include "com/com.h"
#include "com/object.h"

VM_DEFINE_GUID(CLSID_ModuleThing, 0x5A0C61E2, 0x1B7F, 0x4C3D, 0x9A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);

namespace {

class ModuleThing : public com::Object<com::Implements<IUnknown, IID_IUnknown>> {};

com::ClassRegistration s_registration(CLSID_ModuleThing, &com::CreateInstance<ModuleThing>, "Module thing");

} // namespace

/*
 * qorBase.h --
 *
 *	What every internal header needs: the hidden-visibility marker, assertions
 *	and ObjRef, the owned value reference.  Ownership rule for values: a raw
 *	Qor_Obj * parameter is borrowed; a function that keeps a value takes its
 *	own reference, and C++ code carries owned references in ObjRef.
 */

#ifndef QOR_BASE_H
#define QOR_BASE_H


#include "qor.h"
#include "qorTomMath.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

/* Functions shared between modules but not exported. */
#define QOR_INTERNAL __attribute__((visibility("hidden")))

#ifdef NDEBUG
#   define QOR_ASSERT(cond) ((void) 0)
#else
#   define QOR_ASSERT(cond) \
	((cond) ? (void) 0 : Qor_Panic("assertion failed: %s, %s line %d", \
		#cond, __FILE__, __LINE__))
#endif

/*
 * ========================================================================
 * Owned value references.
 * ========================================================================
 */

class ObjRef {
public:
    ObjRef() noexcept : objPtr(nullptr) {}
    explicit ObjRef(Qor_Obj *o) noexcept : objPtr(o) {
	if (o) { QorInlineIncrRefCount(o); }
    }
    /* Takes over a reference the caller already holds (no increment). */
    static ObjRef Adopt(Qor_Obj *o) noexcept {
	ObjRef ref;
	ref.objPtr = o;
	return ref;
    }
    ObjRef(const ObjRef &other) noexcept : ObjRef(other.objPtr) {}
    ObjRef(ObjRef &&other) noexcept : objPtr(other.objPtr) {
	other.objPtr = nullptr;
    }
    ObjRef &operator=(ObjRef other) noexcept {
	std::swap(objPtr, other.objPtr);
	return *this;
    }
    ~ObjRef() {
	if (objPtr) { QorInlineDecrRefCount(objPtr); }
    }
    Qor_Obj *get() const noexcept { return objPtr; }
    Qor_Obj *operator->() const noexcept { return objPtr; }
    explicit operator bool() const noexcept { return objPtr != nullptr; }
    /* Hands the reference to the caller. */
    Qor_Obj *release() noexcept {
	Qor_Obj *o = objPtr;
	objPtr = nullptr;
	return o;
    }
private:
    Qor_Obj *objPtr;
};


#endif /* QOR_BASE_H */

// Owned references to Python objects, released when their holder goes out of
// scope: a function that holds references returns on an error path with a
// plain return, and hands a reference on (to a tuple, to its caller) with
// release().  T is PyObject or a type laid out as one (PyArrayObject, ...).
// Holders are never copied; they need the interpreter lock as any reference
// does.
#pragma once

#include <Python.h>

namespace kestrane {

template <typename T = PyObject>
class Owned {
public:
    Owned() = default;
    // Takes over the new reference p (null holds nothing).
    explicit Owned(T* p) noexcept : p_(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : p_(o.release()) {}
    Owned& operator=(Owned&& o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~Owned() { Py_XDECREF(object()); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference on: the holder keeps nothing.
    T* release() noexcept
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    // Takes over p, releasing what the holder had.
    void reset(T* p = nullptr) noexcept
    {
        T* old = p_;
        p_ = p;
        Py_XDECREF(reinterpret_cast<PyObject*>(old));
    }

private:
    T* p_ = nullptr;
};

// N owned references, each null or a new reference, released in order when
// the holder goes: the arrays of a call, its results before they are handed
// on.  Slots are set directly; release(i) hands slot i's reference on.
template <typename T, int N>
struct OwnedArray {
    T* p[N] = {};

    OwnedArray() = default;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray()
    {
        for (T* x : p) Py_XDECREF(reinterpret_cast<PyObject*>(x));
    }

    T*& operator[](int i) noexcept { return p[i]; }
    T* release(int i) noexcept
    {
        T* x = p[i];
        p[i] = nullptr;
        return x;
    }
};

}  // namespace kestrane

#pragma once

// The engines' OpenCV. Since C++23 the standard library's <stdatomic.h> makes _Atomic(T) a
// std::atomic<T>, which OpenCV's clang form of its reference-count add cannot take; this is its
// g++ form, the same add on the int.
#ifndef CV_XADD
#define CV_XADD(addr, delta) (int)__atomic_fetch_add((unsigned*)(addr), (unsigned)(delta), __ATOMIC_ACQ_REL)
#endif

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

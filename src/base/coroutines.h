// How coroutines are written here, because of GCC 12. It destroys some
// objects twice when they pass through a coroutine's by-value parameters or
// stand as temporaries inside a `co_await` expression (the frame's copies
// can end up referring to the caller's dead temporaries); the result is a
// double free or a use after free that shows only under load or ASan. Two
// rules keep every coroutine of src/ and docserver/ clear of it:
//
// 1. Name every awaitable before `co_await`, and await the name:
//
//      auto reading = conn->ReadExactly(&c, 1);
//      auto r = co_await std::move(reading);
//
//    never `co_await conn->ReadExactly(&c, 1)` with a temporary that owns
//    something (a string, a closure) inside the expression.
//
// 2. Pass coroutine state by pointer. A coroutine's parameters own nothing
//    non-trivial: strings, closures, unique_ptrs and the like arrive as
//    plain pointers (`const std::string* auth_key`, `Leftover* raw`) whose
//    owner outlives the awaitable, or that the coroutine adopts on its first
//    line. Integers, enums, durations and string_views of data that outlives
//    the call may go by value.
//
// The places that look odd for these reasons say so and point here. The
// header holds no code; nothing needs to include it.
//
// Thread safety: not applicable.
#pragma once

#pragma once

// One place that pulls in Asio with the project's settings; its implementation is compiled once
// in asio_impl.cpp (separate compilation keeps builds fast).
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zindle {
namespace asio = boost::asio;
// NB: g++ 12 destroys a lambda, or a brace-initialised aggregate, that is created inside a
// co_await expression twice (a captured shared_ptr loses two references). Name it first and pass
// the variable: `auto fn = [p] {...}; co_await f(std::move(fn));`, never `co_await f([p] {...})`.
template <class T = void>
using Task = asio::awaitable<T>;
using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;
}  // namespace zindle

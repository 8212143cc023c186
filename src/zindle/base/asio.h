#pragma once

// One place that pulls in Asio with the project's settings; its implementation is compiled once
// in asio_impl.cpp (separate compilation keeps builds fast).
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zindle {
namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;
}  // namespace zindle

// Script pages for the proxy tests: a proxy with its engine bound to a POST request,
// and the value of a script expression run in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/request.h"
#include "som/dial_server_proxy.h"

namespace rodi_test {

/// A page proxy on storage, bound to a POST request whose body is form (url-encoded).
inline scr::CRef<CDialServerProxy> MakePage(CStorage* storage, const std::string& form = "") {
  auto proxy = scr::MakeRef<CDialServerProxy>(storage);
  EXPECT_TRUE(proxy->CreateEngine("JScript", "Server"));
  auto request = std::make_shared<CRequest>();
  request->SetRequestLine("POST", "/page.html", "HTTP/1.0", "");
  request->SetHeader("content-type", "application/x-www-form-urlencoded");
  request->AppendBody(form.data(), form.size());
  proxy->Bind(request, nullptr);
  return proxy;
}

/// String(expr) evaluated in the proxy's engine; "<failed: ...>" when it threw.
inline std::string Eval(CDialServerProxy& proxy, const std::string& expr) {
  std::string code = "function __eval() { return String(" + expr + "); }";
  EXPECT_TRUE(proxy.ParseScriptText(code.c_str())) << proxy.GetLastErrorText();
  scr::Variant result;
  if (proxy.CallFunction("__eval", {}, &result) != scr::S_OK) return "<failed: " + proxy.GetLastErrorText() + ">";
  return result.ToString();
}

/// text as a script string literal in single quotes (no quotes or backslashes in text).
inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace rodi_test

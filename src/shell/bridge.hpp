#pragma once
// The object a page reaches through its web channel. The injected script calls invoke(); the
// native side answers with reply() and delivers event callbacks with callback().
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace zoravik::shell {

// window.__ZORAVIK_IPC__: qwebchannel.js plus this wrapper, injected before the page's scripts.
std::string bridge_script();

class Bridge final : public QObject {
  Q_OBJECT
 public:
  using InvokeFn = std::function<void(double call_id, const QString& command, const QString& args)>;
  explicit Bridge(InvokeFn on_invoke, QObject* parent = nullptr)
      : QObject(parent), on_invoke_(std::move(on_invoke)) {}

  Q_INVOKABLE void invoke(double call_id, const QString& command, const QString& args_json) {
    on_invoke_(call_id, command, args_json);
  }

 Q_SIGNALS:
  // ok: payload is the reply's JSON; otherwise it is the error text as a JSON string.
  void reply(double call_id, bool ok, const QString& payload);
  void callback(double callback_id, const QString& payload);

 private:
  InvokeFn on_invoke_;
};

}  // namespace zoravik::shell

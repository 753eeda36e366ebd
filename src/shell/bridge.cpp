#include "shell/bridge.hpp"

#include <QFile>

namespace zoravik::shell {
namespace {

// Calls made before the channel is up wait for it. Callback ids are random so that a listener
// left over from an earlier document cannot reach a callback of the current one.
constexpr const char* kBridgeWrapper = R"JS(
(function () {
  if (window.__ZORAVIK_IPC__) return;
  var callbacks = Object.create(null);
  var pending = Object.create(null);
  var nextCallId = 1;
  var channelReady = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var bridge = channel.objects.zoravik;
      bridge.reply.connect(function (callId, ok, payload) {
        var call = pending[callId];
        if (!call) return;
        delete pending[callId];
        var value = JSON.parse(payload);
        if (ok) call.resolve(value); else call.reject(value);
      });
      bridge.callback.connect(function (callbackId, payload) {
        var entry = callbacks[callbackId];
        if (!entry) return;
        if (entry.once) delete callbacks[callbackId];
        entry.fn(JSON.parse(payload));
      });
      resolve(bridge);
    });
  });
  function randomId() {
    var id;
    do {
      id = window.crypto.getRandomValues(new Uint32Array(1))[0];
    } while (id === 0 || callbacks[id]);
    return id;
  }
  Object.defineProperty(window, '__ZORAVIK_IPC__', {
    value: Object.freeze({
      invoke: function (cmd, args) {
        return new Promise(function (resolve, reject) {
          var callId = nextCallId++;
          pending[callId] = { resolve: resolve, reject: reject };
          var json = JSON.stringify(args === undefined ? {} : args);
          channelReady.then(function (bridge) { bridge.invoke(callId, String(cmd), json); });
        });
      },
      transformCallback: function (fn, once) {
        var id = randomId();
        callbacks[id] = { fn: typeof fn === 'function' ? fn : function () {}, once: !!once };
        return id;
      }
    }),
    writable: false,
    configurable: false
  });
})();
)JS";

}  // namespace

std::string bridge_script() {
  QFile channel_js(":/qtwebchannel/qwebchannel.js");
  // One function scope, so that the channel library adds no globals to the page.
  std::string script = "(function () {\n";
  if (channel_js.open(QIODevice::ReadOnly)) script += channel_js.readAll().toStdString();
  script += kBridgeWrapper;
  script += "\n})();\n";
  return script;
}

}  // namespace zoravik::shell

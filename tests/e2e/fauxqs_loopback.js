// Starts the fauxqs emulator on a loopback port of the system's choosing and prints
// {"url": ...} once it listens. The emulator itself would listen on every interface, so
// every listen of this process is held to 127.0.0.1. Stops on SIGTERM or when stdin closes.
// FAUXQS_DIR names the folder that holds node_modules/fauxqs.
const net = require("net");
const path = require("path");
const { pathToFileURL } = require("url");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (args[0] && typeof args[0] === "object") {
    args[0] = { ...args[0], host: "127.0.0.1" };
  } else if (typeof args[0] === "number") {
    args = [args[0], "127.0.0.1", ...args.slice(1).filter((a) => typeof a === "function")];
  }
  return listen.apply(this, args);
};

(async () => {
  const entry = path.join(process.env.FAUXQS_DIR, "node_modules", "fauxqs", "dist", "app.js");
  const { startFauxqs } = await import(pathToFileURL(entry).href);
  const server = await startFauxqs({ port: 0, logger: false });
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${server.port}` }) + "\n");
  const stop = async () => {
    await server.stop();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
})();

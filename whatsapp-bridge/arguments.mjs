// The bridge's command line:
//   --db <file> --name <client name>   required
//   --websocket-url <address>          tests only: the address dialled instead of WhatsApp's
//   --no-version-lookup                tests only: use the library's built-in web version
const VALUES = { '--db': 'db', '--name': 'name', '--websocket-url': 'websocketUrl' };
const FLAGS = { '--no-version-lookup': ['versionLookup', false] };

export function parseArguments(args) {
  const options = { versionLookup: true };
  for (let i = 0; i < args.length; i += 1) {
    if (Object.hasOwn(FLAGS, args[i])) {
      const [key, value] = FLAGS[args[i]];
      options[key] = value;
      continue;
    }
    const key = Object.hasOwn(VALUES, args[i]) ? VALUES[args[i]] : undefined;
    if (!key || i + 1 >= args.length) {
      throw new Error(`unknown or incomplete option ${args[i]}`);
    }
    options[key] = args[i + 1];
    i += 1;
  }
  if (!options.db || !options.name) {
    throw new Error('--db and --name are required');
  }
  return options;
}

export const USAGE = 'usage: node bridge.mjs --db <file> --name <client name>';

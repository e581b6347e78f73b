#!/usr/bin/env python3
"""Checks that the project's includes follow the module graph the build declares.

Reads the table kit_module() writes (one module a line:
name|folder|dep,dep,...|test_dep,...) and fails, listing every offence, when
  - a source or header of a module includes a project header whose folder is
    not a module the including module may use (itself, or what it declares,
    directly or through the modules it declares);
  - a test includes a header of a module outside its module's reach and its
    test libraries' reach;
  - the declared graph has a cycle;
  - a public header includes a heavy third-party header outside the list of
    headers allowed to (those whose templates need it).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

# Third-party headers that cost seconds per file that includes them; a header
# of ours may include one only when listed here.
HEAVY = re.compile(r'^(nlohmann/json\.hpp|boost/|yaml-cpp/|toml\+\+/|CLI/|pugixml|openssl/|curl/|'
                   r'mysql\.h|mariadb/|hiredis/|archive\.h|zlib\.h|re2/|gtest/|gmock/|benchmark/)')
HEAVY_ALLOWED = {
    'kit/common/json_value.h',  # the parsed-value API: nlohmann's type is its vocabulary
    'kit/net/http_server_impl.h',  # the HTTP server's Asio state, for two of kit/net's files
}


def main():
    table, root = sys.argv[1], sys.argv[2]
    modules = {}
    by_dir = {}
    for line in open(table):
        line = line.strip()
        if not line:
            continue
        name, folder, deps, test_deps = line.split('|')
        modules[name] = {
            'dir': folder,
            'deps': [d for d in deps.split(',') if d],
            'test_deps': [d for d in test_deps.split(',') if d],
        }
        by_dir[folder] = name

    errors = []

    def closure(start):
        seen = set()
        stack = list(start)
        while stack:
            m = stack.pop()
            if m in seen or m not in modules:
                continue
            seen.add(m)
            stack.extend(modules[m]['deps'])
        return seen

    # Cycles: a module must not reach itself.
    for name, m in modules.items():
        if name in closure(m['deps']):
            errors.append(f'module {name} depends on itself through {m["deps"]}')

    for name, m in sorted(modules.items()):
        reach = closure([name])
        test_reach = closure([name] + m['test_deps'])
        folder = os.path.join(root, m['dir'])
        for f in sorted(os.listdir(folder)):
            if not f.endswith(('.h', '.cc')):
                continue
            path = os.path.join(folder, f)
            is_test = f.endswith(('_test.cc', '_fuzz.cc', '_bench.cc', '_fixture.h', '_fixture.cc'))
            allowed = test_reach if is_test else reach
            text = open(path, encoding='utf-8').read()
            for kind, inc in INCLUDE.findall(text):
                if kind == '<':
                    if f.endswith('.h') and not is_test and HEAVY.match(inc) and \
                            f'{m["dir"]}/{f}' not in HEAVY_ALLOWED:
                        errors.append(f'{m["dir"]}/{f}: public header includes heavy <{inc}>')
                    continue
                inc_dir = os.path.dirname(inc)
                owner = by_dir.get(inc_dir)
                if owner is None:
                    if os.path.exists(os.path.join(root, inc)):
                        errors.append(f'{m["dir"]}/{f}: includes {inc}, which belongs to no module')
                    continue
                if owner not in allowed:
                    errors.append(f'{m["dir"]}/{f}: includes {inc} of module {owner}, '
                                  f'which {name}{" (tests)" if is_test else ""} does not depend on')

    if errors:
        print('module graph check failed:')
        for e in errors:
            print('  ' + e)
        return 1
    print(f'module graph: {len(modules)} modules, includes follow the declared dependencies')
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Where the compile of a few translation units goes.

    scripts/compile-trace.py build/asan TalvorenUS.dir/Unity/unity_2 test_us_registration.dir/Unity/unity_0 ...
    scripts/compile-trace.py --traces /tmp/traces/*.json
    scripts/compile-trace.py --build-folder build/trace

The first form compiles each unit named (any unique part of its object's path)
by its own command from the build folder's compile_commands.json, without the
compiler cache, with clang's -ftime-trace (and --flags, appended last, so
"-O2" replaces the build's level), into --out; it prints each unit's
CPU-seconds (user + system) and then the summary of the traces. The second
form only summarises traces made before. The summary: the compiler's own
totals (front end, optimiser, code generation), header parsing by library
(self time, without the headers a header includes), template instantiations
grouped by template (arguments dropped; an instantiation inside one of the
same template is not counted twice), and the optimiser's time by function
group. Times are wall times of the compiler, so on a loaded machine they are
stretched; compare shares, or CPU-seconds from the first form.

The third form sums every trace of a whole build folder configured with
-DCMAKE_CXX_FLAGS=-ftime-trace (each object's trace lies beside it) and says
what is compiled again in many translation units: templates by name
(instantiation, then code generation and optimisation of their functions),
headers by file (self time of their parsing), each with the number of units
it costs in, and the compile by target. Where the folder holds a
compile-times.log ("user system object" a line, as a launcher around
/usr/bin/time writes it), the targets' CPU-seconds come from there.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys


def template_key(name):
    """A function or class name without its template arguments and parameters."""
    name = name.replace('(anonymous namespace)', '{anonymous}')
    name = re.sub(r'\(.*', '', name)
    depth, out = 0, []
    for ch in name:
        if ch == '<':
            depth += 1
            if depth == 1:
                out.append('<>')
        elif ch == '>':
            depth = max(depth - 1, 0)
        elif depth == 0:
            out.append(ch)
    return ''.join(out).strip()


HEADER_GROUPS = [
    (r'/eigen3/Eigen/src/(\w+)/', 'Eigen {}'), (r'/(gtest|gmock)/', '{}'),
    (r'/qt5/(Qt\w+)/', '{}'), (r'/c\+\+/\d+/', 'standard library'), (r'/fmt/', 'fmt'),
    (r'/epoxy/', 'epoxy'), (r'/dcmtk/', 'DCMTK'),
    (r'/(sdk/\w+|us/\w+|host|tools/\w+|tests/\w+)/', '{}'),
]


def header_group(path):
    for pattern, label in HEADER_GROUPS:
        m = re.search(pattern, path)
        if m:
            return label.format(*m.groups())
    return 'other'


def summarise(paths, top):
    totals = collections.Counter()
    headers = collections.Counter()
    templates = collections.Counter()
    template_count = collections.Counter()
    optimised = []
    for path in paths:
        with open(path) as f:
            events = [e for e in json.load(f)['traceEvents'] if e.get('ph') == 'X']
        for e in events:
            if e['name'].startswith('Total '):
                totals[e['name'][6:]] += e['dur']
        events = [e for e in events if not e['name'].startswith('Total ')]
        events.sort(key=lambda e: (e['ts'], -e['dur']))
        stack = []
        for e in events:
            while stack and stack[-1]['ts'] + stack[-1]['dur'] <= e['ts']:
                stack.pop()
            name, detail = e['name'], e.get('args', {}).get('detail', '')
            if name in ('InstantiateFunction', 'InstantiateClass'):
                e['key'] = template_key(detail)
                if not any(s.get('key') == e['key'] for s in stack):
                    templates[e['key']] += e['dur']
                    template_count[e['key']] += 1
            elif name == 'Source':
                e['group'] = header_group(detail)
                headers[e['group']] += e['dur']
                parent = next((s for s in reversed(stack) if s['name'] == 'Source'), None)
                if parent is not None:
                    headers[parent['group']] -= e['dur']
            elif name == 'OptFunction':
                optimised.append((detail, e['dur']))
            stack.append(e)
    by_function = collections.Counter()
    if optimised:
        names = subprocess.run(['c++filt'], input='\n'.join(m for m, _ in optimised),
                               capture_output=True, text=True).stdout.split('\n')
        for (_, dur), name in zip(optimised, names):
            by_function[template_key(name)] += dur

    def show(title, counter, n, counts=None):
        print(f'== {title}')
        for key, dur in counter.most_common(n):
            times = f'  ({counts[key]}x)' if counts else ''
            print(f'{dur / 1e6:9.1f} s  {key[:140]}{times}')

    print(f'{len(paths)} traces')
    show('compiler totals', totals, 12)
    show('header parsing, self time by library', headers, 20)
    show('template instantiation by template', templates, top, template_count)
    show('optimiser by function group', by_function, top)


def compile_units(build, units, flags, out, jobs):
    with open(os.path.join(build, 'compile_commands.json')) as f:
        commands = json.load(f)
    chosen = []
    for unit in units:
        found = [c for c in commands if unit in c['file'] or unit in c['command']]
        found = [c for c in found if unit in shlex.split(c['command'])[shlex.split(c['command']).index('-o') + 1]]
        if len(found) != 1:
            sys.exit(f'{unit}: {len(found)} compile commands match')
        chosen.append(found[0])
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, CCACHE_DISABLE='1')

    def run(command):
        args = shlex.split(command['command'])
        i = args.index('-o')
        name = args[i + 1].replace('/', '_')
        args[i + 1] = os.path.join(out, name)
        args = ['/usr/bin/time', '-f', '%U %S'] + args + ['-ftime-trace'] + flags
        r = subprocess.run(args, cwd=command['directory'], env=env, capture_output=True, text=True)
        if r.returncode != 0:
            return name, None, r.stderr[-3000:]
        user, system = map(float, r.stderr.strip().split('\n')[-1].split())
        return name, user + system, os.path.join(out, os.path.splitext(name)[0] + '.json')

    traces, total = [], 0.0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for name, seconds, result in pool.map(run, chosen):
            if seconds is None:
                sys.exit(f'{name} failed:\n{result}')
            total += seconds
            traces.append(result)
            print(f'{seconds:8.1f} CPU-s  {name}', flush=True)
    print(f'{total:8.1f} CPU-s  together')
    return traces


def target_of(path):
    m = re.search(r'/([^/]+)\.dir/', path)
    return m.group(1) if m else 'other'


def summarise_build(folder, top):
    paths = []
    for root, _, files in os.walk(folder):
        if '.dir' not in root:
            continue
        paths += [os.path.join(root, f) for f in files
                  if f.endswith('.json') and (f.endswith('.cxx.json') or f.endswith('.cpp.json') or f.endswith('.pch.json')
                                              or f.endswith('.hxx.json') or f.endswith('.c.json'))]
    instantiated, generated, headers = (collections.Counter() for _ in range(3))
    units = collections.defaultdict(set)
    target_wall, target_units, totals = collections.Counter(), collections.Counter(), collections.Counter()
    mangled = []
    for path in paths:
        with open(path) as f:
            events = [e for e in json.load(f)['traceEvents'] if e.get('ph') == 'X']
        target = target_of(path)
        target_units[target] += 1
        for e in events:
            if e['name'].startswith('Total '):
                totals[e['name'][6:]] += e['dur']
                if e['name'] == 'Total ExecuteCompiler':
                    target_wall[target] += e['dur']
        events = [e for e in events if not e['name'].startswith('Total ')]
        events.sort(key=lambda e: (e['ts'], -e['dur']))
        stack = []
        for e in events:
            while stack and stack[-1]['ts'] + stack[-1]['dur'] <= e['ts']:
                stack.pop()
            name, detail = e['name'], e.get('args', {}).get('detail', '')
            if name in ('InstantiateFunction', 'InstantiateClass'):
                e['key'] = template_key(detail)
                if not any(s.get('key') == e['key'] for s in stack):
                    instantiated[e['key']] += e['dur']
                    units['t ' + e['key']].add(path)
            elif name == 'CodeGen Function':
                key = template_key(detail)
                generated[key] += e['dur']
                units['t ' + key].add(path)
            elif name == 'OptFunction':
                mangled.append((detail, e['dur'], path))
            elif name == 'Source':
                headers[detail] += e['dur']
                units['h ' + detail].add(path)
                parent = next((s for s in reversed(stack) if s['name'] == 'Source'), None)
                if parent is not None:
                    headers[parent['args']['detail']] -= e['dur']
            stack.append(e)
    if mangled:
        names = subprocess.run(['c++filt'], input='\n'.join(m for m, _, _ in mangled),
                               capture_output=True, text=True).stdout.split('\n')
        for (_, dur, path), name in zip(mangled, names):
            key = template_key(name)
            # A demangled template function starts with its return type.
            parts = key.split(' ')
            if len(parts) > 1 and not parts[-2].endswith('operator'):
                key = parts[-1]
            generated[key] += dur
            units['t ' + key].add(path)
    print(f'{len(paths)} traces; compiler wall seconds: ' + ', '.join(
        f'{k} {totals[k] / 1e6:.0f}' for k in ('ExecuteCompiler', 'Frontend', 'Source', 'InstantiateFunction',
                                               'InstantiateClass', 'Backend', 'Optimizer', 'CodeGenPasses')))
    both = collections.Counter({k: instantiated[k] + generated[k] for k in set(instantiated) | set(generated)})
    print('== templates by name: instantiation + code generation and optimisation, wall seconds')
    print(f'{"total":>8} {"inst.":>7} {"gen.":>7} {"units":>5}  name')
    for key, dur in both.most_common(top):
        print(f'{dur / 1e6:8.1f} {instantiated[key] / 1e6:7.1f} {generated[key] / 1e6:7.1f} '
              f'{len(units["t " + key]):5d}  {key[:120]}')
    print('== headers by file: self time of their parsing, wall seconds')
    for key, dur in headers.most_common(top):
        print(f'{dur / 1e6:8.1f} {len(units["h " + key]):5d}  {key}')
    cpu = collections.Counter()
    log = os.path.join(folder, 'compile-times.log')
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and not parts[0].startswith('Command'):
                    cpu[target_of('/' + parts[2])] += float(parts[0]) + float(parts[1])
    print('== targets: compiler wall seconds under the trace' + (', CPU-seconds of their compiles' if cpu else ''))
    for target, dur in target_wall.most_common():
        extra = f' {cpu[target]:8.1f}' if cpu else ''
        print(f'{dur / 1e6:8.1f}{extra} {target_units[target]:4d} units  {target}')
    if cpu:
        print(f'{sum(target_wall.values()) / 1e6:8.1f} {sum(cpu.values()):8.1f}  all compiles')


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('build', nargs='?', help='build folder with compile_commands.json')
    p.add_argument('units', nargs='*', help='part of each object path, e.g. TalvorenUS.dir/Unity/unity_2_')
    p.add_argument('--traces', nargs='+', help='summarise these trace files instead')
    p.add_argument('--build-folder', help='sum every trace of a whole build folder built with -ftime-trace')
    p.add_argument('--flags', default='', help='extra compile flags, appended last')
    p.add_argument('--out', default='/tmp/compile-trace', help='where objects and traces go')
    p.add_argument('-j', type=int, default=1, help='compiles at once')
    p.add_argument('--top', type=int, default=30)
    a = p.parse_args()
    if a.build_folder:
        summarise_build(a.build_folder, a.top)
    elif a.traces:
        summarise(a.traces, a.top)
    elif a.build and a.units:
        summarise(compile_units(a.build, a.units, shlex.split(a.flags), a.out, a.j), a.top)
    else:
        p.error('give a build folder and units, or --traces')


if __name__ == '__main__':
    main()

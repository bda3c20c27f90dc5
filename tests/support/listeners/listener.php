<?php
// A merchant's notification listener for the postback tests, php-cli's own
// functions only (stream sockets, the http and https stream wrappers, iconv).
//
// It takes notifications on 127.0.0.1 (at --port, or a port the system
// picks; printed as "port N"), answers each with 200 and an empty body, then
// posts the body back for validation, as a merchant's listener does, making
// the mistake its mode names. What came back is printed as one line:
// "postback STATUS REPLY-BODY-HEX POSTED-BODY-HEX", or "error TEXT".
//
//   php listener.php MODE [--port N] [--postback URL] [--ca-file FILE] [--cmd-after]
//
// The postback URL (and the CA certificate to trust for https) may also come
// later on standard input, as a line "postback URL [CA-FILE]". It exits when
// standard input closes, or on SIGTERM. One notification at a time.
//
// Modes (each one mistake, on the notification's bytes unless it says decode):
//   correct     the exact bytes
//   reencode    decoded with parse_str and encoded again with
//               http_build_query(..., PHP_QUERY_RFC3986)
//   linebreaks  CR LF (%0D%0A) in values sent back as LF (%0A)
//   sort        parameters sorted by name
//   drop        parameters with an empty value left out
//   charset     windows-1252 bytes (%80-%FF) sent back as their UTF-8 bytes
//   nocmd       no cmd=_notify-validate

const CMD = 'cmd=_notify-validate';

function name_of(string $field): string { return explode('=', $field, 2)[0]; }

function reencode(string $b): string {
  parse_str($b, $fields);
  return http_build_query($fields, '', '&', PHP_QUERY_RFC3986);
}

function sort_fields(string $b): string {
  $fields = explode('&', $b);
  usort($fields, fn($x, $y) => strcmp(name_of($x), name_of($y)));  // stable since PHP 8.0
  return implode('&', $fields);
}

function to_utf8(string $b): string {
  return preg_replace_callback('/%([0-9A-Fa-f]{2})/', function ($m) {
    $value = hexdec($m[1]);
    if ($value < 0x80) return $m[0];
    $utf8 = iconv('windows-1252', 'UTF-8//TRANSLIT', chr($value));
    return implode('', array_map(fn($c) => sprintf('%%%02X', ord($c)), str_split($utf8 === false ? '?' : $utf8)));
  }, $b);
}

$modes = [
  'correct' => fn($b) => $b,
  'reencode' => 'reencode',
  'linebreaks' => fn($b) => preg_replace('/%0[Dd]%0([Aa])/', '%0$1', $b),
  'sort' => 'sort_fields',
  'drop' => fn($b) => implode('&', array_filter(explode('&', $b), fn($f) => !str_ends_with($f, '='))),
  'charset' => 'to_utf8',
  'nocmd' => fn($b) => $b,
];

$mode = $argv[1] ?? '';
if (!isset($modes[$mode])) {
  fwrite(STDERR, 'mode must be one of ' . implode(', ', array_keys($modes)) . "\n");
  exit(2);
}
$port = 0;
$url = null;
$caFile = null;
$cmdAfter = false;
for ($i = 2; $i < count($argv); ++$i) {
  if ($argv[$i] === '--port') $port = (int) $argv[++$i];
  elseif ($argv[$i] === '--postback') $url = $argv[++$i];
  elseif ($argv[$i] === '--ca-file') $caFile = $argv[++$i];
  elseif ($argv[$i] === '--cmd-after') $cmdAfter = true;
  else { fwrite(STDERR, "unknown argument {$argv[$i]}\n"); exit(2); }
}

function say(string $line): void { fwrite(STDOUT, $line . "\n"); fflush(STDOUT); }

function post_back(string $body): void {
  global $modes, $mode, $url, $caFile, $cmdAfter;
  if ($url === null) { say('error no postback URL given'); return; }
  $changed = $modes[$mode]($body);
  $data = $mode === 'nocmd' ? $changed : ($cmdAfter ? $changed . '&' . CMD : CMD . '&' . $changed);
  $options = [
    'http' => [
      'method' => 'POST',
      'header' => "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " . strlen($data) .
                  "\r\nConnection: close\r\n",
      'content' => $data,
      'ignore_errors' => true,  // the body of any status, not a warning
      'timeout' => 30,
    ],
    'ssl' => ['verify_peer' => true, 'verify_peer_name' => true],
  ];
  if ($caFile !== null) $options['ssl']['cafile'] = $caFile;
  $reply = @file_get_contents($url, false, stream_context_create($options));
  if ($reply === false) {
    say('error ' . str_replace("\n", ' ', error_get_last()['message'] ?? 'the postback failed'));
    return;
  }
  // $http_response_header: the reply's head lines, set by the http wrapper.
  $status = (int) (explode(' ', $http_response_header[0] ?? '')[1] ?? 0);
  say("postback $status " . bin2hex($reply) . ' ' . bin2hex($data));
}

// One request: the head to its blank line, then Content-Length bytes.
function read_request($conn): ?string {
  $head = '';
  while (!str_contains($head, "\r\n\r\n")) {
    $chunk = fread($conn, 8192);
    if ($chunk === false || $chunk === '') return null;
    $head .= $chunk;
  }
  [$head, $body] = explode("\r\n\r\n", $head, 2);
  $length = preg_match('/^Content-Length:\s*(\d+)/mi', $head, $m) ? (int) $m[1] : 0;
  while (strlen($body) < $length) {
    $chunk = fread($conn, $length - strlen($body));
    if ($chunk === false || $chunk === '') return null;
    $body .= $chunk;
  }
  return substr($body, 0, $length);
}

pcntl_async_signals(true);
pcntl_signal(SIGTERM, fn() => exit(0));

$server = stream_socket_server("tcp://127.0.0.1:$port", $errno, $errstr);
if ($server === false) { fwrite(STDERR, "cannot listen: $errstr\n"); exit(1); }
say('port ' . explode(':', stream_socket_get_name($server, false))[1]);

while (true) {
  $read = [$server, STDIN];
  $write = $except = null;
  if (@stream_select($read, $write, $except, null) === false) continue;  // a signal
  if (in_array(STDIN, $read, true)) {
    $line = fgets(STDIN);
    if ($line === false) exit(0);
    $words = preg_split('/\s+/', trim($line));
    if ($words[0] === 'postback' && (count($words) === 2 || count($words) === 3)) {
      $url = $words[1];
      $caFile = $words[2] ?? null;
      say('ready');
    }
  }
  if (in_array($server, $read, true)) {
    $conn = @stream_socket_accept($server, 5);
    if ($conn === false) continue;
    $body = read_request($conn);
    if ($body !== null) {
      fwrite($conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // The notification's sender has its whole reply before the postback starts.
    fclose($conn);
    if ($body !== null) post_back($body);
  }
}

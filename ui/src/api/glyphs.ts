// The named line glyphs every symbol of the interface is drawn from. Each glyph is a list of
// shapes on a 24 x 24 grid without colour, width or fill of their own: the Icon component strokes
// them all alike. The product's own glyphs are drawn here; the rest come from the Lucide outline
// set (ISC licence), which shares the grid and the round-capped stroke style.
import {
  Activity, ArchiveArrowUp, ArrowLeft, ArrowLeftRight, ArrowUpDown, AtSign, ChevronDown, ChevronLeft,
  ChevronRight, CircleCheck, CircleExclamationPoint, CircleX, Clock, Cloud, CloudOff, Coins,
  Copy, Cpu, Database, Delete, Download, Ellipsis, ExternalLink, Eye, EyeOff, File, FileArchive,
  FileCode, FileMusic, FileText, FileType, FileVideoCamera, FingerprintPattern, Folder, FolderOpen,
  FolderPlus, FolderUp, Gem, Globe, Hash, Headphones, Image, Info, Layers, LayoutDashboard,
  LayoutGrid, Link, List, LockOpen, LogOut, Mail, Maximize, MessageSquare, Minimize2,
  MonitorSmartphone, Move, Pause, Pen, Phone, Play, Plus, QrCode, Radar, Repeat, RotateCcwClock,
  Save, ScanLine, Search, Send, Settings, ShieldExclamationPoint, SlidersHorizontal, Sparkles, Star,
  StickyNote, Tag, Trash, TriangleExclamationPoint, Usb, User, Vault, Volume2, VolumeX, Wallet, Zap,
  ZoomIn, ZoomOut,
} from 'lucide';

export type GlyphShape = readonly [tag: string, attrs: Readonly<Record<string, string | number>>];
export type Glyph = readonly GlyphShape[];

type LucideNode = [string, Record<string, unknown>][];

const DROPPED_ATTRS = new Set(['key', 'fill', 'stroke', 'stroke-width', 'strokeWidth', 'style', 'class']);

function fromLucide(node: LucideNode): Glyph {
  return node.map(([tag, attrs]) => {
    const clean: Record<string, string | number> = {};
    for (const [k, v] of Object.entries(attrs)) {
      // A few source shapes carry their own fill; every glyph here is stroked alike.
      if (DROPPED_ATTRS.has(k)) continue;
      if (typeof v === 'string' || typeof v === 'number') clean[k] = v;
    }
    return [tag, clean] as const;
  });
}

const lockShapes: Glyph = [
  ['rect', { x: 5, y: 10.5, width: 14, height: 9.5, rx: 2.2 }],
  ['path', { d: 'M8 10.5V7.5a4 4 0 0 1 8 0v3' }],
  ['circle', { cx: 12, cy: 15, r: 1.1 }],
];

export const GLYPH_NAMES = [
  'dash', 'key', 'note', 'wallet', 'gem', 'safe', 'devices', 'shield', 'restore', 'sync', 'gear',
  'lock', 'logoEye', 'folder', 'folderOpen', 'image', 'doc', 'code', 'text', 'zip', 'audio',
  'video', 'file', 'backspace', 'fingerprint', 'minimize', 'loop', 'usb', 'eye', 'download', 'pen',
  'trash', 'star', 'search', 'plus', 'dots', 'list', 'grid', 'chevronDown', 'chevronRight',
  'chevronLeft', 'refresh', 'x', 'info', 'copy', 'external', 'move', 'folderUp', 'folderPlus',
  'sort', 'check', 'chat', 'clock', 'globe', 'activity', 'radar', 'alert', 'alertCircle',
  'checkCircle', 'xCircle', 'shieldAlert', 'coins', 'database', 'history', 'eyeOff', 'unlock',
  'lockPulse', 'qr', 'scan', 'send', 'save', 'sliders', 'sparkles', 'zap', 'play', 'pause',
  'maximize', 'zoomIn', 'zoomOut', 'volume', 'volumeOff', 'phone', 'arrowLeft', 'logout', 'tag',
  'user', 'hash', 'at', 'mail', 'link', 'cloud', 'headphones', 'chip', 'cloudOff', 'layers',
  'transfer',
] as const;

export type GlyphName = (typeof GLYPH_NAMES)[number];

const L = (node: unknown) => fromLucide(node as LucideNode);

export const GLYPHS: Readonly<Record<GlyphName, Glyph>> = {
  dash: L(LayoutDashboard),
  key: [
    ['circle', { cx: 8, cy: 15.5, r: 3.2 }],
    ['path', { d: 'M10.3 13.2 19 4.5' }],
    ['path', { d: 'm16.2 7.3 2.4 2.4' }],
    ['path', { d: 'm14.1 9.4 1.9 1.9' }],
  ],
  note: L(StickyNote),
  wallet: L(Wallet),
  gem: L(Gem),
  safe: L(Vault),
  devices: L(MonitorSmartphone),
  shield: [
    ['path', { d: 'M12 3.4 19 6v5.6c0 4.3-3 7.4-7 9-4-1.6-7-4.7-7-9V6z' }],
    ['path', { d: 'm9 12 2.2 2.2L15.6 10' }],
  ],
  restore: L(ArchiveArrowUp),
  sync: [
    ['path', { d: 'M4.6 9.5A7.4 7.4 0 0 1 18 6.6l2 2' }],
    ['path', { d: 'M20 4v4.6h-4.6' }],
    ['path', { d: 'M19.4 14.5A7.4 7.4 0 0 1 6 17.4l-2-2' }],
    ['path', { d: 'M4 20v-4.6h4.6' }],
  ],
  gear: L(Settings),
  lock: lockShapes,
  logoEye: [
    ['path', { d: 'M2.4 12S6 5.6 12 5.6 21.6 12 21.6 12 18 18.4 12 18.4 2.4 12 2.4 12Z' }],
    ['rect', { x: 9.4, y: 11.4, width: 5.2, height: 4.2, rx: 1 }],
    ['path', { d: 'M10.6 11.4v-1a1.4 1.4 0 0 1 2.8 0v1' }],
  ],
  folder: L(Folder),
  folderOpen: L(FolderOpen),
  image: L(Image),
  doc: L(FileText),
  code: L(FileCode),
  text: L(FileType),
  zip: L(FileArchive),
  audio: L(FileMusic),
  video: L(FileVideoCamera),
  file: L(File),
  backspace: L(Delete),
  fingerprint: L(FingerprintPattern),
  minimize: L(Minimize2),
  loop: L(Repeat),
  usb: L(Usb),
  eye: L(Eye),
  download: L(Download),
  pen: L(Pen),
  trash: L(Trash),
  star: L(Star),
  search: L(Search),
  plus: L(Plus),
  dots: L(Ellipsis),
  list: L(List),
  grid: L(LayoutGrid),
  chevronDown: L(ChevronDown),
  chevronRight: L(ChevronRight),
  chevronLeft: L(ChevronLeft),
  refresh: [['path', { d: 'M20 11a8 8 0 1 1-2.3-5.7L20 8' }], ['path', { d: 'M20 3v5h-5' }]],
  x: [['path', { d: 'M6 6l12 12M18 6 6 18' }]],
  info: L(Info),
  copy: L(Copy),
  external: L(ExternalLink),
  move: L(Move),
  folderUp: L(FolderUp),
  folderPlus: L(FolderPlus),
  sort: L(ArrowUpDown),
  check: [['path', { d: 'm5 12 5 5L20 6' }]],
  chat: L(MessageSquare),
  clock: L(Clock),
  globe: L(Globe),
  activity: L(Activity),
  radar: L(Radar),
  alert: L(TriangleExclamationPoint),
  alertCircle: L(CircleExclamationPoint),
  checkCircle: L(CircleCheck),
  xCircle: L(CircleX),
  shieldAlert: L(ShieldExclamationPoint),
  coins: L(Coins),
  database: L(Database),
  history: L(RotateCcwClock),
  eyeOff: L(EyeOff),
  unlock: L(LockOpen),
  // The padlock with two short signal arcs: a lock that is busy (arming, sealing).
  lockPulse: [
    ...lockShapes,
    ['path', { d: 'M20.6 6.2a3.6 3.6 0 0 0-2-2.6' }],
    ['path', { d: 'M3.4 6.2a3.6 3.6 0 0 1 2-2.6' }],
  ],
  qr: L(QrCode),
  scan: L(ScanLine),
  send: L(Send),
  save: L(Save),
  sliders: L(SlidersHorizontal),
  sparkles: L(Sparkles),
  zap: L(Zap),
  play: L(Play),
  pause: L(Pause),
  maximize: L(Maximize),
  zoomIn: L(ZoomIn),
  zoomOut: L(ZoomOut),
  volume: L(Volume2),
  volumeOff: L(VolumeX),
  phone: L(Phone),
  arrowLeft: L(ArrowLeft),
  logout: L(LogOut),
  tag: L(Tag),
  user: L(User),
  hash: L(Hash),
  at: L(AtSign),
  mail: L(Mail),
  link: L(Link),
  cloud: L(Cloud),
  headphones: L(Headphones),
  chip: L(Cpu),
  cloudOff: L(CloudOff),
  layers: L(Layers),
  transfer: L(ArrowLeftRight),
};

/** The shapes of a glyph; an unknown name draws nothing. */
export function glyphShapes(name: string): Glyph {
  return Object.prototype.hasOwnProperty.call(GLYPHS, name) ? GLYPHS[name as GlyphName] : [];
}

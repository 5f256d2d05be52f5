import { createElement, type CSSProperties } from 'react';
import { glyphShapes } from '../api/glyphs';

export const ICON_COLORS = {
  em: ['#34d399', '#a7f3d0'],
  sky: ['#7cc4e8', '#cfeafb'],
  gold: ['#e0b66a', '#f4e2b8'],
  violet: ['#b1a4f3', '#ddd6fb'],
  slate: ['#a6b6c8', '#dbe3ec'],
  rose: ['#e6a9b3', '#f7d7dc'],
  blue: ['#6ea8f0', '#bcd6fb'],
  teal: ['#5ec9c0', '#bff0eb'],
  amber: ['#e8b04a', '#f6dca0'],
  pink: ['#e899c9', '#f6cfe6'],
} as const;

export type IconColor = keyof typeof ICON_COLORS;

function colorOf(color: string | undefined): IconColor {
  return color !== undefined && Object.prototype.hasOwnProperty.call(ICON_COLORS, color)
    ? (color as IconColor)
    : 'em';
}

/** The gradients every icon stroke refers to; mounted once inside the frame. */
export function IconGradients() {
  return (
    <svg className="vk-icon-gradients" width="0" height="0" aria-hidden="true" focusable="false">
      <defs>
        {Object.entries(ICON_COLORS).map(([name, [from, to]]) => (
          <linearGradient key={name} id={`vk-${name}`} gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="24" y2="24">
            <stop offset="0" stopColor={from} />
            <stop offset="1" stopColor={to} />
          </linearGradient>
        ))}
      </defs>
    </svg>
  );
}

export interface IconProps {
  name: string;
  /** An `IconColor`; any other name is drawn in the default colour. */
  color?: string;
  size?: number;
  className?: string;
  style?: CSSProperties;
  title?: string;
}

export function Icon({ name, color, size = 18, className, style, title }: IconProps) {
  const c = colorOf(color);
  const shapes = glyphShapes(name);
  return (
    <svg
      className={`vk-icon vk-icon--${c}${className ? ` ${className}` : ''}`}
      style={style}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={`url(#vk-${c})`}
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      data-glyph={name}
      role={title ? 'img' : undefined}
      aria-hidden={title ? undefined : true}
      aria-label={title}
      focusable="false"
    >
      {title ? <title>{title}</title> : null}
      {shapes.map(([tag, attrs], i) => createElement(tag, { key: i, ...attrs }))}
    </svg>
  );
}

export interface IconTileProps {
  name: string;
  /** An `IconColor`; any other name is drawn in the default colour. */
  color?: string;
  size?: number;
  glyphSize?: number;
  radius?: number;
  className?: string;
  title?: string;
}

export function IconTile({ name, color, size = 34, glyphSize, radius, className, title }: IconTileProps) {
  const c = colorOf(color);
  const glyph = glyphSize ?? Math.round(size * 0.56);
  const corner = radius ?? Math.round(size * 0.3);
  return (
    <span
      className={`vk-icon-tile vk-icon-tile--${c}${className ? ` ${className}` : ''}`}
      style={{ width: size, height: size, borderRadius: corner }}
    >
      <Icon name={name} color={c} size={glyph} title={title} />
    </span>
  );
}

/** The product name in two halves, the second in the emerald gradient. */
export function Wordmark() {
  return (
    <span className="vk-wordmark">
      <span>Vorna</span>
      <span className="vk-wordmark-accent">Kite</span>
    </span>
  );
}

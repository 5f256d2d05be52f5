import type { ReactNode } from 'react';
import { Logo } from '../../frame/Logo';
import { Icon, Wordmark } from '../Icon';

export interface FeatureRow {
  icon: string;
  title: string;
  desc: string;
}

/** The left column of the entry pages: logo, wordmark, a line and four feature rows. */
export function BrandColumn({ tagline, extra, features }: { tagline: string; extra?: ReactNode; features: FeatureRow[] }) {
  return (
    <section className="vk-entry-brand">
      <Logo size={96} />
      <h1 className="vk-entry-wordmark">
        <Wordmark />
      </h1>
      <p className="vk-muted">{tagline}</p>
      {extra}
      <ul className="vk-feature-list">
        {features.map((f) => (
          <li key={f.title} className="vk-feature-row">
            <Icon name={f.icon} color="em" size={20} />
            <div>
              <strong>{f.title}</strong>
              <span className="vk-muted">{f.desc}</span>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

import { useState } from 'react';
import { useBackendEvent } from '../../frame/useBackendEvent';
import { useTranslation } from '../../i18n';
import { Icon } from '../Icon';

export const CREATION_PHASES = ['photo', 'password', 'chip', 'server', 'embed'] as const;

/** The next phase index for an event payload: it never goes back; unknown payloads change nothing. */
export function nextPhaseIndex(current: number, payload: unknown): number {
  const i = CREATION_PHASES.indexOf(payload as (typeof CREATION_PHASES)[number]);
  return i < 0 ? current : Math.max(current, i);
}

/** The progress of a login-picture creation, driven by the back end's phase events. */
export function CreationPanel({ fileName }: { fileName: string }) {
  const { t } = useTranslation();
  const [index, setIndex] = useState(-1);
  useBackendEvent('login-stego-creation-phase', (payload) => setIndex((i) => nextPhaseIndex(i, payload)));
  return (
    <div className="vk-field" data-testid="creation-panel">
      <h3 className="vk-heading">{t('landing.creating_heading')}</h3>
      <span className="vk-mono">{fileName}</span>
      <div className="vk-cells" aria-hidden="true">
        {Array.from({ length: 9 }, (_, i) => (
          <span key={i} />
        ))}
      </div>
      <ol className="vk-creating-steps">
        {CREATION_PHASES.map((name, i) => {
          const state = i < index ? 'done' : i === index ? 'active' : 'idle';
          return (
            <li key={name} className={`vk-creating-step vk-creating-step--${state}`} data-state={state} data-phase={name}>
              <Icon name={state === 'done' ? 'checkCircle' : 'activity'} color={state === 'idle' ? 'slate' : 'em'} size={16} />
              <span>{t(`landing.creating_step_${name}`)}</span>
              {state === 'active' && name === 'chip' ? (
                <span className="vk-footnote">
                  <Icon name="chip" color="gold" size={12} /> {t('landing.creating_step_chip_note')}
                </span>
              ) : null}
            </li>
          );
        })}
      </ol>
    </div>
  );
}

import { useEffect, useState } from 'react';
import { PACE_TICK_MS, pacedProgress, segmentFill } from './pacing';

/** Five segments, five dots and the rounded percentage. */
export function FiveStepProgress({ progress, failed = false }: { progress: number; failed?: boolean }) {
  // A step that failed still runs the bar out, but never in the colour of success.
  return (
    <div className={`vk-progress5${failed ? ' vk-progress5--failed' : ''}`} data-state={failed ? 'failed' : undefined}>
      <div className="vk-progress5-bar">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className="vk-progress5-seg">
            <span className="vk-progress5-fill" style={{ width: `${segmentFill(progress, i) * 100}%` }} />
          </span>
        ))}
      </div>
      <div className="vk-progress5-dots">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className={`vk-progress5-dot${segmentFill(progress, i) >= 1 ? ' vk-progress5-dot--on' : ''}`} />
        ))}
      </div>
      <span className="vk-progress5-pct" data-testid="progress-pct">{Math.round(progress)}%</span>
    </div>
  );
}

/**
 * The bar for a step whose back end tells no progress of its own (a container being made or
 * opened, with its key derivation): it is paced like the sign-in's, from the moment it is shown,
 * and stands at 100 % once the step is done.
 */
export function PacedProgress({ done = false }: { done?: boolean }) {
  const [start] = useState(() => Date.now());
  const [progress, setProgress] = useState(0);
  useEffect(() => {
    if (done) {
      setProgress(100);
      return;
    }
    const id = setInterval(() => setProgress(pacedProgress(Date.now() - start)), PACE_TICK_MS);
    return () => clearInterval(id);
  }, [done, start]);
  return (
    <div role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress)} data-testid="paced-progress">
      <FiveStepProgress progress={progress} />
    </div>
  );
}

import { segmentFill } from './pacing';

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

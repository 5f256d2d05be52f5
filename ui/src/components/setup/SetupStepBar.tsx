/** Four thin segments; the first `step` are lit. */
export function SetupStepBar({ step }: { step: number }) {
  return (
    <div className="vk-stepbar" data-step={step} aria-hidden="true">
      {[1, 2, 3, 4].map((i) => (
        <span key={i} className={`vk-stepbar-seg${i <= step ? ' vk-stepbar-seg--lit' : ''}`} />
      ))}
    </div>
  );
}
